// The switch of a tool's provider: the files of the provider being left read back into its row (the other
// rows following them), the new one's written and marked current, or, under takeover, the proxy pointed at
// it.
#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/told.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/file_rollback.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "projection/noted_writes.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_service.h"
#include "providers/provider_validation.h"
#include "providers/provider_writes.h"
#include "providers/switch_reach.h"
#include "store/provider_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

/// The provider's format when the tool's own client does not speak it and the proxy, taking the tool over,
/// converts between the two; nothing otherwise.
std::optional<ApiFormat> format_needing_takeover(AppType app, const Provider& provider) {
  const ToolTraits& traits = tool_traits(app);
  if (!traits.takeover || !traits.client_format) return std::nullopt;
  const auto format = declared_api_format(provider);
  if (!format || *format == *traits.client_format || !proxy_converts(*traits.client_format, *format))
    return std::nullopt;
  return format;
}

}  // namespace

Result<SwitchOutcome> ProviderService::switch_provider(Files& files, AppType app, std::string_view id,
                                                       LeftUndone& undone) {
  if (auto mirror = mirror_of(app)) {
    TRY(mirror->facet.switch_to(files, mirror->context, id));
    return SwitchOutcome();
  }
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  if (facts.leaves_takeover && takeover_) {
    // A provider the tool reaches directly: the takeover goes first, taking the switch lock itself.
    const OrderedMap<Provider> providers = TRY(get_providers(files, app));
    const Provider* target = providers.find(id);
    if (!target) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
    if (facts.leaves_takeover(*target)) {
      const std::string_view tool = tool_traits(app).display_name;
      if (auto off = takeover_->turn_takeover_off(files, app, undone); !off) {
        return fail(
            told_as_cause(AppError::message(fmt::format(
                              "Failed to disable {} local takeover for a provider it reaches directly: {}",
                              tool, off.error())),
                          off.error()));
      }
      log::info("{} provider '{}' is reached directly: local {} takeover disabled", tool, id, tool);
    }
  }
  // What the switch decides on (the providers, which one is current) is read under the lock, so that an edit
  // or another switch sent at the same time cannot change it in between.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  auto switched = switch_provider_locked(files, app, id, undone);
  // Also a switch of the files themselves, made while a flagged tool is not yet taken over again at the
  // start: the end of the takeover would otherwise give back the provider noted before a failover.
  if (switched && takeover_) takeover_->user_chose(app, undone);
  return switched;
}

Result<SwitchOutcome> ProviderService::switch_provider_locked(Files& files, AppType app, std::string_view id,
                                                              LeftUndone& undone) {
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  const OrderedMap<Provider> providers = TRY(get_providers(files, app));
  const Provider* target = providers.find(id);
  if (!target) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  if (facts.switch_bypasses_takeover || (facts.plugins && facts.plugins->is_plugin(*target))) {
    return apply_switch(files, app, providers, id, undone);
  }
  TRY(check_format_reachable(app, *target));
  TRY(refuse_proxy_own_address(projection_.db, app, *target));
  if (!takeover_ || !takeover_->is_taken_over(files, app)) {
    TRY(refuse_account_without_takeover(app, *target));
    SwitchOutcome outcome = TRY(apply_switch(files, app, providers, id, undone));
    // The files now name a provider that the tool's own client cannot speak to: only the proxy, converting,
    // can reach it. The switch stands; the answer says what is missing.
    if (const auto format = format_needing_takeover(app, *target))
      outcome.warnings.push_back(warning(Told::FormatNeedsTakeover, {api_format_id(*format)}));
    return outcome;
  }

  const LoginFacet* login = tools_.profile(app).login;
  if (has_category(*target, ProviderCategory::Official) && !(login && login->own_sign_in(*target))) {
    return fail(AppError::localized("switch.official_blocked_by_proxy",
                                    "代理接管模式下不能切换到官方供应商，使用代理访问官方 API "
                                    "可能导致账号被封禁。请先关闭代理接管，或选择第三方供应商。",
                                    "Cannot switch to official provider while proxy takeover is active. "
                                    "Using proxy with official APIs may "
                                    "cause account bans.")
                    .told_as(Told::TakeoverOfficialProvider, {app_id(app)}));
  }
  log::info("代理接管模式：热切换 {} 的目标供应商为 {}", app_id(app), id);
  if (auto switched = takeover_->perform_hot_switch(files, app, id, undone); !switched) {
    return fail(told_as_cause(AppError::message(fmt::format("热切换失败: {}", switched.error()))
                                  .told_as(Told::HotSwitchFailed, {app_id(app)}),
                              switched.error()));
  }
  return SwitchOutcome();
}

Result<SwitchOutcome> ProviderService::apply_switch(Files& files, AppType app,
                                                    const OrderedMap<Provider>& providers,
                                                    std::string_view id, LeftUndone& undone) {
  // What is written: the stored provider, or, when it is the current one already, that provider with the
  // hand edits of its live files read back first.
  Provider chosen = *providers.find(id);
  const Provider& target = chosen;
  SwitchOutcome outcome;
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  if (facts.plugins && facts.plugins->is_plugin(target)) {
    // The plugins exclude each other: the chosen one is written, the others switched off.
    TRY(facts.plugins->switch_to(files, projection_.db, target));
    return outcome;
  }
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  if (projector->additive()) {
    TRY(apply_additive_switch(files, app, *projector, chosen, outcome.warnings, undone));
    return outcome;
  }

  // Hand edits of the outgoing provider's live files are kept by storing them into it first, and the MCP
  // servers written into them since, into the list.
  take_in_file_servers(files, app, undone);
  const std::optional<std::string> current = TRY(effective_current(files, app));
  const Provider* previous_provider = current ? providers.find(*current) : nullptr;
  const LoginFacet* login = tools_.profile(app).login;
  const std::optional<std::string> previous_account =
      login && previous_provider ? login->account_of(*previous_provider) : std::nullopt;
  // The other providers' rows as they were, put back when the switch fails.
  std::vector<Provider> followed_before;
  Rollback put_followed_back([&] {
    for (const Provider& row : followed_before) {
      if (auto saved = save_provider(projection_.db, app, row); !saved)
        log::warn("恢复 {} 供应商 {} 失败: {}", app_id(app), row.id, saved.error());
    }
  });
  if (previous_provider && facts.reads_back_on_switch)
    TRY(read_back_leaving_files(files, app, *previous_provider, chosen, followed_before, outcome.warnings));

  const std::optional<std::string> new_account = login ? login->account_of(target) : std::nullopt;
  if (previous_account || new_account) {
    SteppedSwitch steps(*this, files, app, undone);
    TRY(login->switch_login(files, projection_, steps, target, previous_account, new_account));
    resync_mcp(files, app, undone, &outcome.warnings);
  } else {
    if (login)
      TRY(login->check_before_write(projection_, target,
                                    settings_.get_preserve_codex_official_auth_on_switch(), undone));
    TRY(write_and_mark_current(files, app, target, true, undone, &outcome.warnings));
  }
  put_followed_back.commit();
  if (login)
    login->after_switch(files, target, settings_.get_preserve_codex_official_auth_on_switch(),
                        outcome.warnings);
  return outcome;
}

Result<> ProviderService::apply_additive_switch(Files& files, AppType app, LiveProjector& projector,
                                                Provider& chosen, std::vector<Warning>& warnings,
                                                LeftUndone& undone) {
  const std::string& id = chosen.id;
  // A provider the file lists already is written as the file holds it: the user's edits of its entry are
  // taken into the stored copy, not overwritten by it.
  if (auto entries = projector.live_provider_entries(files)) {
    if (const Json* entry = entries->if_contains(id)) {
      chosen.settings_config = *entry;
      remove_member(chosen.settings_config, "_qvl_source");
      remove_member(chosen.settings_config, "provider_key");
    }
  }
  FileRollback rollback(files);
  TRY(rollback.capture(projector.live_files()));
  if (Result<> written = write_provider_live_config(files, projection_, app, chosen, undone); !written)
    return fail(rollback.undo(written.error()));
  if (auto defaults = projector.apply_defaults(files, chosen); !defaults) {
    log::warn("Failed to update Hermes model defaults after switching to '{}': {}", id, defaults.error());
    warnings.push_back(warning(Told::HermesModelDefaultsFailed, {id}));
  }
  Provider managed = chosen;
  meta_of(managed).live_config_managed = true;
  if (auto saved = save_provider(projection_.db, app, managed); !saved) {
    if (auto back = rollback.restore(); !back) {
      return fail(
          AppError::message(fmt::format("Failed to persist live_config_managed for '{}' after writing "
                                        "live config: {}; additionally failed to roll back live "
                                        "config: {}",
                                        id, saved.error(), back.error()))
              .told_as(Told::FilesNotRestored, back.error().told_values()));
    }
    rollback.commit();
    return fail_message(
        "Failed to persist live_config_managed for '{}' after writing live config; "
        "live changes were rolled back: {}",
        id, saved.error());
  }
  rollback.commit();
  resync_mcp(files, app, undone, &warnings);
  return {};
}

Result<> ProviderService::read_back_leaving_files(Files& files, AppType app, const Provider& previous,
                                                  Provider& chosen, std::vector<Provider>& followed_before,
                                                  std::vector<Warning>& warnings) {
  auto live = read_app_live_settings(files, projection_, app);
  if (!live) return {};
  const bool same = previous.id == chosen.id;
  // Every other provider's copy follows the files where it holds what the leaving row held, the incoming
  // one's too: stored before the leaving row takes the files in (and forgets what they lost), so that a
  // kill in between leaves each row with what the files hold, and a start finishing the switch writes what
  // it would have.
  std::vector<Provider> rows =
      TRY(rows_following_files(app, previous, *live, same ? std::string_view() : chosen.id, followed_before));
  for (const Provider& row : rows) {
    if (row.id == chosen.id) chosen.settings_config = row.settings_config;
  }
  // Also on a re-select: a value changed by hand in the shared part would otherwise go back to the
  // snippet's copy, which the write merges over the provider's own.
  sync_common_config_from_live(app, previous, *live, warnings);
  Provider backfilled = previous;
  backfilled.settings_config = backfill_live_settings(projection_, app, previous, std::move(*live));
  // The rows that follow the files and the one that takes them in are stored in one step: a kill between
  // them would leave another row unlike the leaving one where the files differ from both, and a value
  // changed there by hand would be taken for that row's own.
  rows.push_back(backfilled);
  if (auto saved = save_providers(projection_.db, app, rows); !saved) {
    log::warn("Backfill failed: {}", saved.error());
    warnings.push_back(warning(Told::BackfillFailed, {previous.id}));
    followed_before.clear();
  } else if (same) {
    chosen = std::move(backfilled);
  }
  return {};
}

/// What the user changed by hand in the shared part of the live files becomes the app's snippet.
void ProviderService::sync_common_config_from_live(AppType app, const Provider& previous, const Json& live,
                                                   std::vector<Warning>& warnings) {
  if (!tools_.profile(app).provider_facts->syncs_common_config_from_live) return;
  if (!previous.meta || previous.meta->common_config_enabled != true) return;
  const auto cleared = is_common_config_snippet_cleared(projection_.db, app);
  if (!cleared) {
    log::warn("Failed to read common config cleared flag for {}: {}", app_id(app), cleared.error());
    return;
  }
  if (*cleared) return;
  // The same filter as the snippet taken at start: what a link brought into the file is no shared part.
  Json shared = live;
  drop_variables_after_link_baseline(projection_.db, app, shared, &previous.settings_config);
  const auto extracted = extract_common_snippet_for_app(app, std::move(shared));
  if (!extracted) {
    log::warn("Failed to extract common config from live for {} provider '{}': {}", app_id(app), previous.id,
              extracted.error());
    return;
  }
  if (load_common_config_snippet(projection_.db, app).value_or(std::nullopt) == *extracted) return;
  if (auto stored = save_common_config_snippet(projection_.db, app, *extracted); !stored) {
    log::warn("Failed to persist synced common config for {} provider '{}': {}", app_id(app), previous.id,
              stored.error());
    warnings.push_back(warning(Told::CommonConfigSyncFailed, {previous.id}));
  }
}

void ProviderService::adopt_snippet_from_live(AppType app, const Provider& left, const Json& live) {
  std::vector<Warning> warnings;
  sync_common_config_from_live(app, left, live, warnings);
}

Result<std::vector<Provider>> ProviderService::take_in_files(AppType app, const Provider& left,
                                                             const Json& live, std::string_view written) {
  std::vector<Provider> before;
  std::vector<Provider> rows = TRY(rows_following_files(app, left, live, written, before));
  adopt_snippet_from_live(app, left, live);
  Provider backfilled = left;
  backfilled.settings_config = backfill_live_settings(projection_, app, left, live);
  if (backfilled.settings_config != left.settings_config) {
    rows.push_back(std::move(backfilled));
    before.push_back(left);
  }
  TRY(save_providers(projection_.db, app, rows));
  return before;
}

/// Writes the live files, then the device's and the database's current marks. A failure at any step puts
/// back what the earlier steps changed, so the three never disagree; a kill between them is finished by the
/// next start, from the note written first, which holds what the write changes in each file.
Result<> ProviderService::write_and_mark_current(Files& files, AppType app, const Provider& target,
                                                 bool mark_local, LeftUndone& undone,
                                                 std::vector<Warning>* warnings) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  FileRollback rollback(files);
  TRY(rollback.capture(projector->live_files()));
  const std::optional<std::string> previous_local = settings_.get_local_current_provider_id(app);

  const std::vector<HeldWrite> writes =
      TRY(held_live_write(files, projection_, app, target, undone, servers_within(app)));
  const Json changes = noted_file_changes(files, writes);
  TRY(note_switch(projection_.db, app, target.id, mark_local, &changes));
  const Result<> done = [&]() -> Result<> {
    for (const HeldWrite& write : writes) TRY(files.make_held_write(write));
    return mark_current(files, app, target.id, mark_local, previous_local);
  }();
  Result<> answer = done;
  if (done) {
    rollback.commit();
    // The provider's files are written whole, with the MCP servers where they hold them: the servers are
    // synced again while the note still stands (into the other files a tool keeps them in), so that a kill
    // before this is finished by the next start too.
    resync_mcp(files, app, undone, warnings);
  } else if (auto restored = rollback.restore(); !restored) {
    log::warn("恢复 {} Live 文件失败: {}", app_id(app), restored.error());
    answer = fail(left_unrestored(done.error(), restored.error()));
  }
  forget_switch_note(projection_.db, app, undone);
  return answer;
}

Result<> ProviderService::mark_current(Files& files, AppType app, std::string_view id, bool mark_local,
                                       const std::optional<std::string>& previous_local) {
  if (mark_local) {
    if (auto marked = settings_.set_local_current_provider_id(files, app, std::string(id)); !marked)
      return fail(marked.error());
  }
  if (auto marked = set_current_provider(projection_.db, app, id); !marked) {
    if (mark_local) {
      if (auto restored = settings_.set_local_current_provider_id(files, app, previous_local); !restored)
        log::warn("恢复本地 current 失败: {}", restored.error());
    }
    return fail(marked.error());
  }
  return {};
}

}  // namespace quilvane
