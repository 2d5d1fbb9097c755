// Giving a tool's files back when its takeover ends: from the kept copy, with what was changed in them
// meanwhile, else from the current provider, else by clearing the proxy's placeholders; for one app, for
// every app when the proxy stops, and at Quit.
#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "model/tool_traits.h"
#include "projection/form_changes.h"
#include "projection/live_projector.h"
#include "projection/live_settings.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "takeover/takeover_notes.h"
#include "takeover/takeover_service.h"
#include "tools/provider_fields.h"
#include "tools/takeover_facet.h"

namespace quilvane {

Outcome<> TakeoverService::restore_all_live_configs(Files& files, LeftUndone& undone) {
  std::vector<AppError> errors;
  for (const AppType app : takeover_apps()) {
    const auto guard = proxy_.locks().acquire_blocking(app_id(app));
    if (auto restored = restore_live_config_for_app(files, app, undone); !restored)
      errors.push_back(restored.error());
  }
  if (errors.empty()) return {};
  return fail(join_errors(std::move(errors)));
}

Outcome<> TakeoverService::restore_live_config_for_app(Files& files, AppType app, LeftUndone& undone) {
  const std::string id(app_id(app));
  // What the user changed in the files meanwhile goes into the kept copy first: a kill after the files are
  // given back and before the copy is dropped gives them back once more from a copy that has it.
  keep_changes_made_meanwhile(files, app, undone);
  const auto backup =
      TRY(with_text(get_live_backup(db(), app), fmt::format("获取 {} Live 备份失败: {{}}", id)));
  if (backup) {
    auto value = parse_json(backup->original_config);
    const TakeoverFacet* facet = takeover_facet(app);
    if (!value) {
      // A copy that does not parse is no copy of the files either: they are made again from the provider,
      // rather than left pointing at a proxy that is stopping.
      log::error("解析 {} 备份失败，跳过备份，改走 SSOT 重建 Live: {}", id, value.error());
      undone.name(warning(Told::KeptCopyNotTheTools, {id}, value.error()));
    } else if (facet && !is_tools_kept_copy(files, app, *facet, *value)) {
      // Written over the files it would put another tool's content, or none, in their place.
      log::error("{} 备份不是该应用的配置，跳过备份，改走 SSOT 重建 Live", id);
      undone.name(warning(Told::KeptCopyNotTheTools, {id}));
    } else if (value_has_proxy_placeholder(app, *value)) {
      log::warn("{} 备份本身已是代理占位符（异常历史状态），跳过备份，改走 SSOT 重建 Live", id);
    } else if (const auto live = facet ? facet->read_live(files) : Outcome<Json>(fail(AppError::message("")));
               live && !files_point_at_proxy(app, *facet, *live, *value)) {
      // The files do not point at the proxy: a takeover cut short before it pointed them there, or after it
      // gave them back. They are the tool's own, newer than the copy, with what was changed in them since.
      log::info("{} Live 配置未指向代理，保留现有文件", id);
      return {};
    } else {
      const Json given_back = with_changes_made_meanwhile(files, app, std::move(*value));
      take_in_given_back(files, app, given_back, undone);
      TRY(write_live_config_value(files, app, given_back, undone));
      log::info("{} Live 配置已从备份恢复", id);
      return {};
    }
  }
  if (!live_config_has_proxy_placeholder(files, app)) return {};
  const auto rebuilt = restore_live_from_ssot(files, app, undone);
  if (rebuilt && *rebuilt) {
    log::info("{} Live 配置已从 SSOT 恢复（无备份兜底）", id);
    return {};
  }
  if (rebuilt) {
    log::warn("{} Live 备份缺失，且无法从 SSOT 恢复，将尝试清理接管占位符", id);
  } else {
    log::error("{} Live 备份缺失，SSOT 恢复失败，将尝试清理接管占位符: {}", id, rebuilt.error());
  }
  TRY(clear_takeover_placeholders(files, app, undone));
  log::info("{} Live 接管占位符已清理（无备份兜底）", id);
  return {};
}

void TakeoverService::take_in_given_back(Files& files, AppType app, const Json& given_back,
                                         LeftUndone& undone) {
  const auto current = find_current_provider(files, db(), settings_, app);
  if (!current || !*current) return;
  if (auto taken = take_in(app, **current, given_back, {}); !taken) {
    log::warn("保存 {} 交还的 Live 配置到当前供应商失败: {}", app_id(app), taken.error());
    undone.name(warning(Told::HandEditsNotKept, {app_id(app)}, taken.error()));
  }
}

bool TakeoverService::is_tools_kept_copy(Files& files, AppType app, const TakeoverFacet& facet,
                                         const Json& kept) {
  const auto current = find_current_provider(files, db(), settings_, app);
  return current && *current ? facet.is_kept_copy_with(kept, **current) : facet.is_kept_copy(kept);
}

bool TakeoverService::files_point_at_proxy(AppType app, const TakeoverFacet& facet, const Json& live,
                                           const Json& kept) {
  if (facet.has_placeholder(live)) return true;
  const auto address = [&](const Json& files) -> std::optional<std::string> {
    const auto record = read_provider_fields(app, files);
    if (!record || !*record) return std::nullopt;
    return std::string(trim_end(trim((*record)->url), "/"));
  };
  if (const auto written = get_setting(db(), takeover_written_key(app)); written && *written) {
    if (const auto note = parse_json(**written)) {
      if (const auto wrote = address(*note)) return address(live) == wrote;
    }
  }
  return facet.names_local_proxy(live) && address(live) != address(kept);
}

Outcome<bool> TakeoverService::restore_live_from_ssot(Files& files, AppType app, LeftUndone& undone) {
  const auto provider = TRY(find_current_provider(files, db(), settings_, app));
  if (!provider) return false;
  const auto providers = get_all_providers(db(), app);
  if (!providers)
    return fail_after(providers.error(), "读取 {} 供应商列表失败: {}", app_variant_name(app),
                      providers.error().text());
  if (!providers->find(provider->id)) return false;
  if (value_has_proxy_placeholder(app, provider->settings_config)) {
    log::warn("{} 当前供应商配置含代理接管占位符（疑似接管期间被导入的残留），跳过 SSOT 写回，改走占位符清理",
              app_variant_name(app));
    return false;
  }
  // The files point at the proxy with no copy kept of them (a tool that wrote them back from what it read
  // before the last give-back): what they hold beside the proxy's members is the tool's or the user's, and
  // stays in what is given back.
  if (const auto kept = provider_over_live(files, app, *provider, undone)) {
    TRY(write_live_config_value(files, app, *kept, undone));
    return true;
  }
  TRY(with_text(write_provider_live_config(files, projection_, app, *provider, undone),
                fmt::format("写入 {} Live 配置失败: {{}}", app_variant_name(app))));
  reproject_mcp(files, app, undone);
  return true;
}

namespace {

/// `value` with none of its members but its objects, each as bare, and (with `toml_texts`) its TOML texts
/// as their comment lines alone: every member of `value` is then a change from it, which laid over another
/// copy sets each and leaves that copy's other members as they are.
Json bare(const Json& value, bool toml_texts) {
  if (!value.is_object()) return value;
  JsonObject out;
  for (const auto& member : value.as_object()) {
    if (member.value().is_object()) {
      out[member.key()] = bare(member.value(), toml_texts);
    } else if (toml_texts && member.value().is_string()) {
      std::string comments;
      for (const std::string_view line : split_lines(member.value().as_string())) {
        if (trim(line).starts_with('#')) comments.append(line).push_back('\n');
      }
      out[member.key()] = Json(std::move(comments));
    }
  }
  return Json(std::move(out));
}

}  // namespace

std::optional<Json> TakeoverService::provider_over_live(Files& files, AppType app, const Provider& provider,
                                                        LeftUndone& undone) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return std::nullopt;
  // The provider's files as its write makes them, and the files as they are without the proxy's members,
  // both seen through held writes that are never made.
  const auto held_view = [&](const auto& write) -> Outcome<Json> {
    WritePlan held = WritePlan::held();
    return held.run(files, [&](Files& holding) -> Outcome<Json> {
      TRY(write(holding));
      return facet->read_live(holding);
    });
  };
  const auto written = held_view([&](Files& holding) -> Outcome<> {
    return as_text(write_provider_live_config(holding, projection_, app, provider, undone));
  });
  const auto cleared =
      held_view([&](Files& holding) { return facet->clear_placeholders(context(holding, undone)); });
  if (!written || !cleared) return std::nullopt;
  const bool toml = tool_traits(app).live_language == LiveLanguage::Toml;
  Json kept = apply_form_changes(*cleared, bare(*written, toml), *written, toml);
  if (kept == *written || value_has_proxy_placeholder(app, kept) || facet->names_local_proxy(kept) ||
      !facet->is_kept_copy_with(kept, provider))
    return std::nullopt;
  return kept;
}

Outcome<> TakeoverService::restore_live_from_backup(Files& files, AppType app, LeftUndone& undone) {
  if (!is_takeover_app(app)) return {};
  const std::string id(app_id(app));
  // An unreadable row is no restore: the caller would otherwise drop the backup with the files rewritten.
  const auto backup =
      TRY(with_text(get_live_backup(db(), app), fmt::format("获取 {} Live 备份失败: {{}}", id)));
  if (!backup) return {};
  auto value = parse_json(backup->original_config);
  const std::string_view label = message_name(app);
  if (!value) return fail_told(Told::KeptCopyDamaged, {id}, "解析 {} 备份失败: {}", label, value.error());
  if (const TakeoverFacet* facet = takeover_facet(app);
      facet && !is_tools_kept_copy(files, app, *facet, *value))
    return fail_told(Told::KeptCopyDamaged, {id}, "{} 备份不是该应用的配置，不写回 Live", label);
  TRY(write_live_config_value(files, app, *value, undone));
  log::info("{} Live 配置已恢复", label);
  return {};
}

Outcome<> TakeoverService::write_live_config_value(Files& files, AppType app, const Json& value,
                                                   LeftUndone& undone) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail_told(Told::TakeoverUnsupported, {app_id(app)}, "该应用不支持代理功能");
  // A hand edit that left the taken-over files unreadable is the user's: kept aside, and told, first.
  TRY(keep_unreadable_live_files(files, projection_, app));
  TRY(facet->write_live(context(files, undone), value));
  reproject_mcp(files, app, undone);
  return {};
}

/// A backup or a provider predates the MCP changes made while the app was taken over, and the file it gives
/// back may hold the app's servers (Codex's and Grok Build's `config.toml`): the list puts them right again.
void TakeoverService::reproject_mcp(Files& files, AppType app, LeftUndone& undone) {
  if (!mcp_) return;
  if (auto synced = mcp_->sync_app_servers_from_db(files, app); !synced) {
    log::warn("恢复 {} Live 配置后重投影 MCP 失败: {}", app_id(app), synced.error());
    undone.name(warning(Told::McpSyncFailed, {app_id(app)}, synced.error()));
  }
}

Outcome<> TakeoverService::clear_takeover_placeholders(Files& files, AppType app, LeftUndone& undone) {
  const TakeoverFacet* facet = takeover_facet(app);
  return facet ? facet->clear_placeholders(context(files, undone)) : Outcome<>();
}

Outcome<> TakeoverService::refuse_release_of_account(Files& files, AppType app) {
  const auto row = load_app_proxy_config(db(), app);
  if (!row || !row->enabled) return {};
  const auto current = find_current_provider(files, db(), settings_, app);
  if (!current || !*current || !reached_only_through_takeover(app, **current)) return {};
  return fail_told(
      Told::AccountNeedsTakeover, {app_id(app)},
      "{} 的当前供应商 {} 绑定了登录账号，只能经代理接管访问 ({}'s current provider is bound to a "
      "signed-in account and is reached only through the takeover)",
      app_id(app), (*current)->id, tool_traits(app).display_name);
}

Outcome<> TakeoverService::stop_with_restore(Files& files, LeftUndone& undone) {
  // Nothing is given back while one tool's provider would be left reaching its account's address alone.
  for (const AppType app : takeover_apps()) {
    const auto guard = proxy_.locks().acquire_blocking(app_id(app));
    TRY(refuse_release_of_account(files, app));
  }
  // Every takeover ends here: as when one app's ends, the files go back with the provider the user chose.
  for (const AppType app : takeover_apps()) {
    const auto guard = proxy_.locks().acquire_blocking(app_id(app));
    give_back_user_choice(files, app, undone);
  }
  // A proxy that is not running has nothing left on.
  if (proxy_.is_running()) {
    if (auto stopped = proxy_.stop(undone); !stopped) {
      log::warn("停止代理服务器失败（将继续恢复 Live 配置）: {}", stopped.error());
      undone.name(warning(Told::ProxyLeftOn, {}, stopped.error()));
    }
  }
  TRY(restore_all_live_configs(files, undone));
  for (const AppType app : takeover_apps()) {
    forget_takeover_notes(app, undone);
    auto row = load_app_proxy_config(db(), app);
    if (!row || !row->enabled) continue;
    row->enabled = false;
    if (auto saved = save_app_proxy_config(db(), *row); !saved) {
      log::warn("清除 {} enabled 状态失败: {}", app_id(app), saved.error());
      undone.name(warning(Told::TakeoverFlagLeft, {app_id(app)}, saved.error()));
    }
  }
  TRY(with_text(delete_all_live_backups(db()), "删除备份失败: {}"));
  TRY(with_text(clear_all_provider_health(db()), "重置健康状态失败: {}"));
  log::info("代理已停止，Live 配置已恢复");
  return {};
}

void TakeoverService::cleanup_before_exit(Files& files, LeftUndone& undone) {
  // A Quit during the start's takeover would otherwise give the files back before that takeover points
  // them at the proxy that stops with the program.
  const std::lock_guard settled(startup_takeover_);
  exiting_ = true;
  auto backups = has_live_backups(db());
  if (!backups) log::error("退出时检查 Live 备份失败: {}", backups.error());
  if ((backups && *backups) || any_live_config_has_proxy_placeholder(files)) {
    log::info("检测到接管残留，开始恢复 Live 配置（保留代理状态）...");
    // The stored proxy settings are left alone: saving them back would copy Claude's retries and time-outs
    // over every other app's.
    const auto restored = [&]() -> Outcome<> {
      // As when a takeover ends, the files go back with the provider the user chose, not the one an
      // automatic switch made current; the next start takes the tools over again with it.
      for (const AppType app : takeover_apps()) {
        const auto guard = proxy_.locks().acquire_blocking(app_id(app));
        give_back_user_choice(files, app, undone);
        forget_user_choice(app, undone);
      }
      if (auto stopped = proxy_.stop(undone); !stopped) {
        log::warn("停止代理服务器失败（将继续恢复 Live 配置）: {}", stopped.error());
      }
      TRY(restore_all_live_configs(files, undone));
      TRY(with_text(delete_all_live_backups(db()), "删除备份失败: {}"));
      TRY(with_text(clear_all_provider_health(db()), "重置健康状态失败: {}"));
      log::info("代理已停止，Live 配置已恢复（保留代理状态，下次启动将自动恢复）");
      return {};
    }();
    if (restored) {
      log::info("已恢复 Live 配置（代理状态已保留，下次启动将自动恢复）");
    } else {
      log::error("退出时恢复 Live 配置失败: {}", restored.error());
    }
    return;
  }
  if (proxy_.is_running()) {
    log::info("检测到代理服务器正在运行，开始停止...");
    if (auto stopped = proxy_.stop(undone); !stopped) log::error("退出时停止代理失败: {}", stopped.error());
    log::info("代理服务器清理完成");
  }
}

}  // namespace quilvane
