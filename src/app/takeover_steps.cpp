#include "app/takeover_steps.h"

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "live/codex/codex_history_buckets.h"
#include "live/codex/codex_history_unify.h"
#include "model/core_events.h"
#include "platform/write_plan.h"
#include "providers/common_config_extraction.h"
#include "providers/common_config_service.h"
#include "providers/provider_rules.h"
#include "proxy/routing/provider_router.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "tools/takeover_live.h"

namespace quilvane {

namespace {

ProxyFlagsChanged flags_payload(AppType app, bool proxy_enabled, bool auto_failover,
                                std::string_view provider_id) {
  return {std::string(app_id(app)), proxy_enabled, auto_failover, std::string(provider_id)};
}

void announce(AppHandle& app, const ProxyFlagsChanged& flags) {
  if (app.refresh_tray_menu) app.refresh_tray_menu();
  app.emit(kProxyFlagsChanged, flags);
  app.emit(kProviderSwitched, {flags.app_type, flags.provider_id, std::nullopt, flags.proxy_enabled,
                               flags.auto_failover_enabled});
}

/// A click in the tray that the core refused: the tray has no place to say why, so the window says it. The
/// tray's menu is built again, since what it offered may have changed meanwhile.
void tell_tray_refusal(AppHandle& app, AppType type, std::string_view action, std::string_view provider_id,
                       const AppError& error) {
  if (app.refresh_tray_menu) app.refresh_tray_menu();
  app.emit(kTrayActionRefused, {std::string(app_id(type)), std::string(action), std::string(provider_id),
                                error.text(), told_failure(error)});
}

/// The start-up steps that rewrite an app's providers or snippet run beside the first commands: they hold
/// the app's switch lock, as a switch does, so that neither overwrites what the other just stored.
std::optional<AppSwitchLocks::Guard> hold_switch_lock(AppState& state, AppType app) {
  if (!tool_traits(app).takes_switch_lock) return std::nullopt;
  return state.switch_locks.acquire_blocking(app_id(app));
}

}  // namespace

namespace {

/// Every app that never had a snippet gets one from what its live files share. The additive tools are left
/// out: their live file holds every provider, and the extractor meant for one entry would put all their keys
/// into the shared snippet, which is never applied to them anyway.
void extract_common_config_snippets_on_startup(Files& files, AppState& state) {
  for (const AppType app : kAllApps) {
    if (tool_traits(app).additive()) continue;
    const auto held = hold_switch_lock(state, app);
    if (!common_config_snippet_never_set(state.db, app).value_or(false)) continue;
    auto live = state.providers.read_live_settings(files, app);
    if (!live) continue;
    drop_variables_after_link_baseline(state.db, app, *live);
    const auto snippet = extract_common_snippet_for_app(app, std::move(*live));
    if (!snippet) {
      log::warn("✗ Failed to extract config snippet for {}: {}", app_id(app), snippet.error());
      continue;
    }
    if (trim(*snippet).empty() || trim(*snippet) == "{}") {
      log::debug("○ Live config for {} has no extractable common fields", app_id(app));
      continue;
    }
    if (auto stored = save_common_config_snippet(state.db, app, *snippet); !stored) {
      log::warn("✗ Failed to save config snippet for {}: {}", app_id(app), stored.error());
      continue;
    }
    // The snippet is saved: a flag left on only keeps later starts from extracting it again.
    (void)set_common_config_snippet_cleared(state.db, app, false);
    log::info("✓ Auto-extracted common config snippet for {}", app_id(app));
  }
}

/// Providers that still carry the snippet in their own settings lose it and use the common config, once.
void run_legacy_common_config_migration(AppState& state) {
  Database& db = state.db;
  if (common_config_legacy_migration_flag(db).value_or(false)) return;
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.merges_common_config(); })) {
    const auto held = hold_switch_lock(state, app);
    const auto migrated = [&]() -> Result<> {
      const auto snippet = TRY(load_common_config_snippet(db, app));
      if (snippet) TRY(normalize_legacy_common_config(db, app, *snippet));
      return {};
    }();
    if (!migrated)
      log::warn("✗ Failed to migrate legacy common-config usage for {}: {}", app_id(app), migrated.error());
  }
  if (auto stored = set_setting(db, "common_config_legacy_migrated_v1", "true"); !stored) {
    log::warn("✗ Failed to persist legacy common-config migration flag: {}", stored.error());
  }
}

}  // namespace

void run_startup_rewrites(AppState& state) {
  // As a command that writes the tools' files: each write is laid over the file as it is then, and a file
  // that could not be read is not written over.
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  WritePlan::laid_over().run([&](Files& files) {
    state.takeover.recover_from_abnormal_exit(files, unheard);
    for (const ToolProfile& tool : state.tools.all()) {
      if (!tool.startup) continue;
      const auto held = hold_switch_lock(state, tool.app());
      if (auto rewritten = tool.startup->run(files, state.db, is_credential_env_key); !rewritten) {
        log::warn("{}", fmt::format(fmt::runtime(tool.startup->failure), rewritten.error()));
      }
    }
    extract_common_config_snippets_on_startup(files, state);
    run_legacy_common_config_migration(state);
  });
}

void run_startup_recovery(AppState& state) {
  LeftUndone unheard;
  WritePlan::laid_over().run(
      [&](Files& files) { state.takeover.restore_proxy_takeover_on_startup(files, unheard); });
}

void run_codex_startup_migrations(Database& db) {
  // On a worker of its own, beside the first commands, under a plan of its own: these rewrites of the
  // tool's session files are unasked.
  WritePlan::laid_over().run([&](Files& files) {
    if (auto buckets = migrate_codex_third_party_history_buckets(files, db); !buckets) {
      log::warn("✗ Codex history provider bucket migration failed: {}", buckets.error());
    } else if (buckets->status) {
      log::debug("○ Codex history provider bucket migration skipped: {}", *buckets->status);
    } else {
      log::info(
          "✓ Codex history provider bucket migration completed: sources={}, jsonl_files={}, state_rows={}",
          buckets->source_ids.size(), buckets->files, buckets->rows);
    }
    if (auto templates = migrate_codex_provider_templates(files, db); !templates) {
      log::warn("✗ Codex provider template bucket migration failed: {}", templates.error());
    } else if (templates->status) {
      log::debug("○ Codex provider template bucket migration skipped: {}", *templates->status);
    } else if (!templates->source_ids.empty()) {
      log::info("✓ Codex provider template bucket migration completed: providers={}",
                templates->source_ids.size());
    }
    if (auto unified = run_codex_history_unify_migration(files); !unified) {
      log::warn("✗ Codex official history unify migration failed: {}", unified.error());
    } else if (unified->status) {
      log::debug("○ Codex official history unify migration skipped: {}", *unified->status);
    } else {
      log::info("✓ Codex official history unify migration completed: jsonl_files={}, state_rows={}",
                unified->files, unified->rows);
    }
  });
}

void tray_switch_provider(AppHandle& app, AppState& state, AppType type, const std::string& provider_id,
                          std::string_view label) {
  const std::string id(app_id(type));
  const ProxyFlags flags = get_proxy_flags(state.db, type);
  // The switch refuses before it changes anything; automatic failover goes off only once it has been made,
  // so that a refused click leaves everything as it was. As a command that writes the tools' files: each
  // write is laid over the file as it is then. A click is no command: the log is all there is of what the
  // switch goes on without.
  LeftUndone unheard;
  auto switched = WritePlan::laid_over().run([&](Files& files) -> Result<> {
    TRY(state.providers.switch_provider(files, type, provider_id, unheard));
    if (flags.auto_failover_enabled) TRY(set_proxy_flags(state.db, type, flags.enabled, false));
    return {};
  });
  if (!switched) {
    log::error("切换{}供应商失败: {}", label, switched.error());
    tell_tray_refusal(app, type, "switch", provider_id, switched.error());
    return;
  }
  announce(app, flags_payload(type, flags.enabled, false, provider_id));
}

void tray_auto_mode(AppHandle& app, AppState& state, AppType type, std::string_view label) {
  const std::string id(app_id(type));
  LeftUndone unheard;
  auto done = WritePlan::laid_over().run([&](Files& files) -> Outcome<std::string> {
    std::vector<FailoverQueueItem> queue = TRY(usable_failover_queue(state.db, type));
    if (queue.empty()) {
      const auto current = TRY(find_current_provider(files, state.db, settings_store(), type));
      if (!current)
        return fail_told(Told::FailoverQueueEmpty, {},
                         "故障转移队列为空，且未设置当前供应商，无法启用 Auto 模式");
      if (!proxy::is_proxy_routable_provider(type, *current)) {
        return fail_told(Told::FailoverNotForAccount, {}, "Codex Official 账号卡不支持自动故障转移");
      }
      TRY(as_text(add_to_failover_queue_row(state.db, type, current->id)));
      queue = TRY(usable_failover_queue(state.db, type));
      if (queue.empty())
        return fail_told(Told::FailoverQueueEmpty, {}, "故障转移队列为空，无法启用 Auto 模式");
    }
    const std::string target = queue.front().provider_id;
    if (!state.proxy.is_running()) {
      log::info("[Tray] Auto 模式：启动代理服务");
      if (auto started = state.proxy.start(); !started) {
        log::error("[Tray] 启动代理服务失败: {}", started.error());
        return fail_after(started.error(), "启动代理服务失败: {}", started.error());
      }
    }
    log::info("[Tray] Auto 模式：对 {} 执行接管", id);
    if (auto on = state.takeover.set_takeover_for_app(files, id, true, unheard); !on) {
      log::error("[Tray] 执行接管失败: {}", on.error());
      return fail_after(on.error(), "执行接管失败: {}", on.error());
    }
    TRY(as_text(set_proxy_flags(state.db, type, true, true)));
    if (auto switched = state.takeover.automatic_switch(files, id, target, unheard); !switched) {
      log::error("[Tray] Auto 模式切换到队列 P1 失败: {}", switched.error());
      return fail_after(switched.error(), "Auto 模式切换到队列 P1 失败: {}", switched.error());
    }
    return target;
  });
  if (!done) {
    log::error("切换{}Auto模式失败: {}", label, done.error());
    tell_tray_refusal(app, type, "auto", "", done.error());
    return;
  }
  announce(app, flags_payload(type, true, true, *done));
}

}  // namespace quilvane
