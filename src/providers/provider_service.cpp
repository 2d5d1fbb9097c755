#include "providers/provider_service.h"

#include <fmt/ranges.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "model/core_events.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/file_readings.h"
#include "platform/file_rollback.h"
#include "platform/files.h"
#include "projection/common_config.h"
#include "projection/form_changes.h"
#include "projection/noted_writes.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_rules.h"
#include "providers/provider_validation.h"
#include "providers/switch_reach.h"
#include "settings/tool_paths.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "store/universal_provider_store.h"
#include "tools/provider_fields.h"
#include "tools/takeover_facet.h"
#include "tools/takeover_live.h"

namespace quilvane {

namespace {

/// The apps with one current provider, kept both in the database and in the device's settings.
bool has_current_provider(AppType app) { return tool_traits(app).keeps_current; }

bool is_additive(AppType app) { return tool_traits(app).additive(); }

/// Switches of these apps, and their live files, are serialised by the app's switch lock.
bool takes_switch_lock(AppType app) { return tool_traits(app).takes_switch_lock; }

bool reprojects_mcp(AppType app) { return tool_traits(app).mcp; }

constexpr std::array kOfficialSeedIds = {"claude-official", "claude-desktop-official", "codex-official",
                                         "gemini-official", "grokbuild-official"};

class DatabaseProviders final : public ProviderDirectory {
 public:
  explicit DatabaseProviders(Database& db) : db_(db) {}
  Result<bool> has_provider(AppType app, std::string_view id) override {
    return TRY(get_provider_by_id(db_, id, app)).has_value();
  }
  Result<std::optional<std::string>> current_provider_id(AppType app) override {
    return get_current_provider_id(db_, app);
  }

 private:
  Database& db_;
};

ProviderMeta& meta_of(Provider& provider) {
  if (!provider.meta) provider.meta.emplace();
  return *provider.meta;
}

class ServiceChecks final : public ProviderChecks {
 public:
  Result<> validate(AppType app, const Provider& provider) override {
    return validate_provider_settings(app, provider);
  }
  Result<> validate_usage_interval(const UsageScript& script) override {
    return validate_usage_query_interval(script);
  }
  void strip_usage_credentials(AppType app, Provider& provider) override {
    strip_redundant_usage_script_credentials(app, provider);
  }
};

}  // namespace

namespace {

/// Whether a key of a tool's file holds a provider's address or key, by its name: `base_url`,
/// `ANTHROPIC_BASE_URL`, `baseURL`, `endpoint`, and every name of a credential (`api_key`, `*_TOKEN`).
bool names_an_address_or_key(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return names_a_secret(name) || lower.ends_with("url") || lower.ends_with("endpoint");
}

/// Names the provider a switch is writing while it writes, for `finish_interrupted_switches`.
std::string switch_note_key(AppType app) { return fmt::format("switch_in_progress_{}", app_id(app)); }

/// With `files`, what the write changes in each file (`noted_file_changes`), and for an edit with `row`, what
/// it changes in the provider's settings: a start after a kill lays those changes over the files and the row
/// as it finds them, so that what was changed there meanwhile stays.
Result<> note_switch(Database& db, AppType app, std::string_view provider_id, bool mark_local,
                     const Json* files = nullptr, const Json* row = nullptr) {
  JsonObject note{{"provider", provider_id}, {"local", mark_local}};
  if (files) note["files"] = *files;
  if (row) note["row"] = *row;
  return set_setting(db, switch_note_key(app), write_json(Json(std::move(note))));
}

/// The writes of the provider into its tool's files, held: made once what they change is noted.
Result<std::vector<StagedWrites::Write>> held_live_write(const Projection& projection, AppType app,
                                                         const Provider& provider) {
  const Provider resolved = TRY(resolve_live_settings(projection, app, provider));
  StagedWrites held;
  TRY(write_app_live_settings(projection, app, resolved));
  return held.release();
}

/// A noted change of the provider's settings laid over its row as it is now, and stored.
Result<> lay_noted_row(Database& db, AppType app, Provider& row, const Json& noted) {
  const FileChange change = TRY(file_change_from_json(noted));
  Json laid = TRY(lay_change_into(change, row.settings_config, ChangedMeanwhile::KeepFile));
  if (laid == row.settings_config) return {};
  row.settings_config = std::move(laid);
  return save_provider(db, app, row);
}

/// Names the provider an edit under takeover is writing into the row and the kept copy.
std::string takeover_edit_note_key(AppType app) {
  return fmt::format("takeover_edit_in_progress_{}", app_id(app));
}

/// A note left standing would make the next start write the provider's files again, over what was changed in
/// them by hand since: it is named to the command, which answers with it.
void forget_switch_note(Database& db, AppType app) {
  if (auto cleared = delete_setting(db, switch_note_key(app)); !cleared) {
    log::warn("删除 {} 切换记录失败: {}", app_id(app), cleared.error());
    name_left_undone(warning(Told::SwitchNoteLeft, {app_id(app)}, cleared.error()));
  }
}

}  // namespace

/// The steps of a switch that a tool's login facet takes through the service.
class ProviderService::SteppedSwitch final : public SwitchSteps {
 public:
  SteppedSwitch(ProviderService& service, AppType app) : service_(service), app_(app) {}

  Result<> note_switch(std::string_view provider_id, bool mark_local, const Json* files) override {
    return quilvane::note_switch(service_.projection_.db, app_, provider_id, mark_local, files);
  }
  void forget_switch_note() override { quilvane::forget_switch_note(service_.projection_.db, app_); }
  std::optional<std::string> local_current() override {
    return service_.settings_.get_local_current_provider_id(app_);
  }
  Result<> set_local_current(const std::optional<std::string>& provider_id) override {
    return service_.settings_.set_local_current_provider_id(app_, provider_id);
  }
  Result<> set_current(std::string_view provider_id) override {
    return set_current_provider(service_.projection_.db, app_, provider_id);
  }
  bool has_takeover() override { return service_.takeover_ != nullptr; }
  bool live_has_placeholder() override { return service_.takeover_->live_has_placeholder(app_); }
  Result<> update_live_backup(const Provider& provider, std::optional<std::string> leaving_account) override {
    return service_.takeover_->update_live_backup(app_, provider, std::move(leaving_account));
  }
  Result<> refresh_takeover_live(const Provider& provider) override {
    return service_.takeover_->refresh_codex_takeover_live(provider);
  }
  void resync_mcp() override { service_.resync_mcp(app_); }

 private:
  ProviderService& service_;
  AppType app_;
};

std::optional<ProviderService::Mirror> ProviderService::mirror_of(AppType app) {
  const ToolProfile& profile = tools_.profile(app);
  if (!profile.mirrored || !profile.projector) return std::nullopt;
  static ServiceChecks checks;
  return Mirror{*profile.mirrored, MirrorContext{projection_.db, locks_, *profile.projector, checks}};
}

Result<std::optional<std::string>> ProviderService::effective_current(AppType app) {
  DatabaseProviders directory(projection_.db);
  return settings_.get_effective_current_provider(directory, app);
}

Result<OrderedMap<Provider>> ProviderService::get_providers(AppType app) {
  if (auto mirror = mirror_of(app)) return mirror->facet.list(mirror->context);
  return get_all_providers(projection_.db, app);
}

Result<std::string> ProviderService::current_provider_id(AppType app) {
  if (!has_current_provider(app)) return std::string();
  return TRY(effective_current(app)).value_or("");
}

void ProviderService::resync_mcp(AppType app, std::vector<Warning>* warnings) {
  if (!mcp_ || !reprojects_mcp(app)) return;
  if (auto synced = mcp_->sync_app_servers_from_db(app); !synced) {
    log::warn("保存供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", app_id(app), synced.error());
    Warning named = warning(Told::McpSyncFailed, {app_id(app)}, synced.error());
    if (warnings) {
      warnings->push_back(std::move(named));
    } else {
      name_left_undone(std::move(named));
    }
  }
}

// ---- Switch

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

Result<SwitchOutcome> ProviderService::switch_provider(AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) {
    TRY(mirror->facet.switch_to(mirror->context, id));
    return SwitchOutcome();
  }
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  if (facts.leaves_takeover && takeover_) {
    // A provider the tool reaches directly: the takeover goes first, taking the switch lock itself.
    const OrderedMap<Provider> providers = TRY(get_providers(app));
    const Provider* target = providers.find(id);
    if (!target) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
    if (facts.leaves_takeover(*target)) {
      if (auto off = takeover_->turn_takeover_off(app); !off) {
        return fail(
            told_as_cause(AppError::message(fmt::format(
                              "Failed to disable Codex local takeover for Dorar provider: {}", off.error())),
                          off.error()));
      }
      log::info("Dorar Codex provider selected; local Codex takeover disabled for direct public endpoint");
    }
  }
  // What the switch decides on (the providers, which one is current) is read under the lock, so that an edit
  // or another switch sent at the same time cannot change it in between.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  auto switched = switch_provider_locked(app, id);
  // Also a switch of the files themselves, made while a flagged tool is not yet taken over again at the
  // start: the end of the takeover would otherwise give back the provider noted before a failover.
  if (switched && takeover_) takeover_->user_chose(app);
  return switched;
}

Result<SwitchOutcome> ProviderService::switch_provider_locked(AppType app, std::string_view id) {
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  const OrderedMap<Provider> providers = TRY(get_providers(app));
  const Provider* target = providers.find(id);
  if (!target) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  if (facts.switch_bypasses_takeover || (facts.plugins && facts.plugins->is_plugin(*target))) {
    return apply_switch(app, providers, id);
  }
  TRY(check_format_reachable(app, *target));
  TRY(refuse_proxy_own_address(projection_.db, app, *target));
  if (!takeover_ || !takeover_->is_taken_over(app)) {
    SwitchOutcome outcome = TRY(apply_switch(app, providers, id));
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
                                    "cause account bans."));
  }
  log::info("代理接管模式：热切换 {} 的目标供应商为 {}", app_id(app), id);
  if (auto switched = takeover_->perform_hot_switch(app, id); !switched) {
    return fail(told_as_cause(AppError::message(fmt::format("热切换失败: {}", switched.error()))
                                  .told_as(Told::HotSwitchFailed, {app_id(app)}),
                              switched.error()));
  }
  return SwitchOutcome();
}

Result<SwitchOutcome> ProviderService::apply_switch(AppType app, const OrderedMap<Provider>& providers,
                                                    std::string_view id) {
  // What is written: the stored provider, or, when it is the current one already, that provider with the
  // hand edits of its live files read back first.
  Provider chosen = *providers.find(id);
  const Provider& target = chosen;
  SwitchOutcome outcome;
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  if (facts.plugins && facts.plugins->is_plugin(target)) {
    // The plugins exclude each other: the chosen one is written, the others switched off.
    TRY(facts.plugins->switch_to(projection_.db, target));
    return outcome;
  }
  LiveProjector* projector = TRY(projection_.projectors.get(app));

  if (projector->additive()) {
    // A provider the file lists already is written as the file holds it: the user's edits of its entry are
    // taken into the stored copy, not overwritten by it.
    if (auto entries = projector->live_provider_entries()) {
      if (const Json* entry = entries->if_contains(id)) {
        chosen.settings_config = *entry;
        remove_member(chosen.settings_config, "_qvl_source");
        remove_member(chosen.settings_config, "provider_key");
      }
    }
    FileRollback files = TRY(FileRollback::capture(projector->live_files()));
    TRY(write_provider_live_config(projection_, app, target));
    if (auto defaults = projector->apply_defaults(target); !defaults) {
      log::warn("Failed to update Hermes model defaults after switching to '{}': {}", id, defaults.error());
      outcome.warnings.push_back(warning(Told::HermesModelDefaultsFailed, {id}));
    }
    Provider managed = target;
    meta_of(managed).live_config_managed = true;
    if (auto saved = save_provider(projection_.db, app, managed); !saved) {
      if (auto back = files.restore(); !back) {
        return fail_message(
            "Failed to persist live_config_managed for '{}' after writing live config: {}; "
            "additionally failed to roll back live config: {}",
            id, saved.error(), back.error());
      }
      files.commit();
      return fail_message(
          "Failed to persist live_config_managed for '{}' after writing live config; "
          "live changes were rolled back: {}",
          id, saved.error());
    }
    files.commit();
    resync_mcp(app, &outcome.warnings);
    return outcome;
  }

  // Hand edits of the outgoing provider's live files are kept by storing them into it first.
  const std::optional<std::string> current = TRY(effective_current(app));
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
  if (current && facts.reads_back_on_switch) {
    if (const Provider* previous = providers.find(*current)) {
      if (auto live = read_app_live_settings(projection_, app); live) {
        const bool same = *current == id;
        // Every other provider's copy follows the files where it holds what the leaving row held, the
        // incoming one's too: stored before the leaving row takes the files in (and forgets what they lost),
        // so that a kill in between leaves each row with what the files hold, and a start finishing the
        // switch writes what it would have.
        std::vector<Provider> rows =
            TRY(rows_following_files(app, *previous, *live, same ? std::string_view() : id, followed_before));
        for (const Provider& row : rows) {
          if (row.id == id) chosen.settings_config = row.settings_config;
        }
        // Also on a re-select: a value changed by hand in the shared part would otherwise go back to the
        // snippet's copy, which the write merges over the provider's own.
        sync_common_config_from_live(app, *previous, *live, outcome.warnings);
        Provider backfilled = *previous;
        backfilled.settings_config = backfill_live_settings(projection_, app, *previous, std::move(*live));
        // The rows that follow the files and the one that takes them in are stored in one step: a kill
        // between them would leave another row unlike the leaving one where the files differ from both, and
        // a value changed there by hand would be taken for that row's own.
        rows.push_back(backfilled);
        if (auto saved = save_providers(projection_.db, app, rows); !saved) {
          log::warn("Backfill failed: {}", saved.error());
          outcome.warnings.push_back(warning(Told::BackfillFailed, {*current}));
          followed_before.clear();
        } else if (same) {
          chosen = std::move(backfilled);
        }
      }
    }
  }

  const std::optional<std::string> new_account = login ? login->account_of(target) : std::nullopt;
  if (previous_account || new_account) {
    SteppedSwitch steps(*this, app);
    TRY(login->switch_login(projection_, steps, target, previous_account, new_account));
    resync_mcp(app, &outcome.warnings);
  } else {
    if (login)
      TRY(login->check_before_write(projection_, target,
                                    settings_.get_preserve_codex_official_auth_on_switch()));
    TRY(write_and_mark_current(app, target, true, &outcome.warnings));
  }
  put_followed_back.commit();
  if (login)
    login->after_switch(target, settings_.get_preserve_codex_official_auth_on_switch(), outcome.warnings);
  return outcome;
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
  const auto extracted = extract_common_snippet_for_app(app, shared);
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

Result<Provider> ProviderService::finish_cut_edit(AppType app, Provider row, const Json& before,
                                                  bool taken_over) {
  Provider stored = row;
  stored.settings_config = before;
  Provider finished = row;
  keep_live_edits(app, stored, finished, taken_over, false);
  if (finished.settings_config != row.settings_config) TRY(save_provider(projection_.db, app, finished));
  return finished;
}

Result<> ProviderService::finish_noted_write(AppType app, Provider target, const JsonObject& noted,
                                             bool local) {
  if (const Json* row = noted.if_contains("row")) TRY(lay_noted_row(projection_.db, app, target, *row));
  TRY(lay_noted_files(noted.at("files")));
  TRY(mark_current(app, target.id, local, settings_.get_local_current_provider_id(app)));
  resync_mcp(app);
  forget_switch_note(projection_.db, app);
  return {};
}

void ProviderService::finish_interrupted_switches() {
  for (const AppType app : kAllApps) {
    const auto edit = get_setting(projection_.db, takeover_edit_note_key(app));
    if (!edit || !*edit || !takeover_) continue;
    std::optional<AppSwitchLocks::Guard> guard;
    if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
    // The row and the kept copy each hold what they held before the edit or what it wrote; the files, what
    // was changed in them by hand. What the edit changes is laid over the row and over the kept copy, once
    // that holds what was changed in the files.
    const auto finished = [&]() -> Result<> {
      const Json parsed = parse_json(**edit).value_or(Json());
      const JsonView noted(parsed);
      const std::string id(noted["provider"].string().value_or(**edit));
      auto provider = TRY(get_provider_by_id(projection_.db, id, app));
      if (!provider) return {};
      if (noted["kept"].exists()) {
        TRY(lay_noted_row(projection_.db, app, *provider, noted["row"].copy()));
        return takeover_->lay_over_kept_copy(app, TRY(file_change_from_json(noted["kept"].copy())));
      }
      // A note of an earlier version holds the row as it was.
      if (const Json* before = parsed.is_object() ? parsed.as_object().if_contains("before") : nullptr)
        provider = TRY(finish_cut_edit(app, std::move(*provider), *before, true));
      TRY(takeover_->sync_taken_over_live(app, *provider));
      return {};
    }();
    if (finished) {
      log::warn("{} 的编辑在上次退出时中断，接管备份已与供应商对齐", app_id(app));
    } else {
      log::error("对齐 {} 中断编辑的接管备份失败: {}", app_id(app), finished.error());
    }
    // At the start, with nothing to answer: a note left standing brings the next start here again.
    (void)delete_setting(projection_.db, takeover_edit_note_key(app));
  }
  for (const AppType app : kAllApps) {
    const auto note = get_setting(projection_.db, switch_note_key(app));
    if (!note || !*note) continue;
    std::optional<AppSwitchLocks::Guard> guard;
    if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
    const Json parsed = parse_json(**note).value_or(Json());
    const JsonView noted(parsed);
    bool taken_back = false;
    std::optional<std::string> met_by_hand;
    const auto finished = [&]() -> Result<> {
      const auto id = noted["provider"].string();
      if (!id) return fail_message("the note of the switch cannot be read: {}", **note);
      auto target = TRY(get_provider_by_id(projection_.db, *id, app));
      if (!target) return fail_told(Told::ProviderNotFound, {*id}, "供应商 {} 不存在", *id);
      const bool local = noted["local"].boolean().value_or(true);
      // A switch that moved a login and was cut before the login reached its file is taken back: the login
      // is not in the note, so that the files and the current marks stay the provider's that was left.
      if (noted["files"].exists() && !TRY(noted_login_reached(noted["files"].copy()))) {
        taken_back = true;
        return take_noted_files_back(noted["files"].copy());
      }
      // A switch whose address or key the user changed in the files while the program was down is not
      // finished: laying the rest would pair one provider's key with another's address. The files stay as
      // the user left them (what the switch reached is taken back out), with the provider that was left.
      if (noted["files"].exists() && !parsed.as_object().contains("row")) {
        for (const KeyMet& met : TRY(noted_keys_met(noted["files"].copy()))) {
          if (met.key.empty() || !names_an_address_or_key(met.key.back())) continue;
          met_by_hand = fmt::format("{}: {}", path_text(met.file), fmt::join(met.key, "."));
          return take_noted_files_back(noted["files"].copy());
        }
      }
      if (noted["files"].exists()) {
        auto laid = finish_noted_write(app, *target, parsed.as_object(), local);
        if (laid) return {};
        log::warn("{} 中断的写入无法叠加到现有文件上，按存储的供应商重写: {}", app_id(app), laid.error());
      }
      // An edit's: what it changed is laid over the files as they are, which hold the user's hand edits.
      if (const Json* before = parsed.is_object() ? parsed.as_object().if_contains("before") : nullptr)
        target = TRY(finish_cut_edit(app, std::move(*target), *before, false));
      return write_and_mark_current(app, *target, local);
    }();
    if (finished && met_by_hand) {
      forget_switch_note(projection_.db, app);
      log::warn("{} 的切换在上次退出时中断，而其间 {} 被手动改动：未完成切换，文件保留手动改动后的样子",
                app_id(app), *met_by_hand);
      if (events_) {
        emit_event(*events_, kSwitchNotFinished,
                   {std::string(app_id(app)), std::string(noted["provider"].string().value_or("")),
                    std::string(*met_by_hand)});
      }
    } else if (finished && taken_back) {
      forget_switch_note(projection_.db, app);
      log::warn("{} 的切换在上次退出时中断于登录写入之前，已撤销切换", app_id(app));
    } else if (finished) {
      log::warn("{} 的切换在上次退出时中断，已完成切换", app_id(app));
    } else {
      log::error("完成 {} 中断的切换失败: {}", app_id(app), finished.error());
      // At the start, with nothing to answer: a note left standing brings the next start here again.
      (void)delete_setting(projection_.db, switch_note_key(app));
    }
  }
}

/// Writes the live files, then the device's and the database's current marks. A failure at any step puts
/// back what the earlier steps changed, so the three never disagree; a kill between them is finished by the
/// next start, from the note written first, which holds what the write changes in each file.
Result<> ProviderService::write_and_mark_current(AppType app, const Provider& target, bool mark_local,
                                                 std::vector<Warning>* warnings) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  FileRollback files = TRY(FileRollback::capture(projector->live_files()));
  const std::optional<std::string> previous_local = settings_.get_local_current_provider_id(app);

  const std::vector<StagedWrites::Write> writes = TRY(held_live_write(projection_, app, target));
  const Json changes = noted_file_changes(writes);
  TRY(note_switch(projection_.db, app, target.id, mark_local, &changes));
  const Result<> done = [&]() -> Result<> {
    for (const StagedWrites::Write& write : writes) TRY(make_staged_write(write));
    return mark_current(app, target.id, mark_local, previous_local);
  }();
  if (done) {
    files.commit();
    // The provider's files are written whole: the MCP servers go back into them while the note still
    // stands, so that a kill before this is finished by the next start too.
    resync_mcp(app, warnings);
  } else if (auto restored = files.restore(); !restored) {
    log::warn("恢复 {} Live 文件失败: {}", app_id(app), restored.error());
  }
  forget_switch_note(projection_.db, app);
  return done;
}

Result<> ProviderService::mark_current(AppType app, std::string_view id, bool mark_local,
                                       const std::optional<std::string>& previous_local) {
  if (mark_local) {
    if (auto marked = settings_.set_local_current_provider_id(app, std::string(id)); !marked)
      return fail(marked.error());
  }
  if (auto marked = set_current_provider(projection_.db, app, id); !marked) {
    if (mark_local) {
      if (auto restored = settings_.set_local_current_provider_id(app, previous_local); !restored)
        log::warn("恢复本地 current 失败: {}", restored.error());
    }
    return fail(marked.error());
  }
  return {};
}

/// An edit of the current provider: its row and its live files change together. The edit is noted like a
/// switch first, with what it changes in the row and in the files, so that a kill before they are written
/// is finished by the next start; a failed write puts the row and the files back as they were.
Result<> ProviderService::update_current_live(AppType app, const std::optional<Provider>& stored,
                                              const Provider& provider) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  FileRollback files = TRY(FileRollback::capture(projector->live_files()));
  const std::vector<StagedWrites::Write> writes = TRY(held_live_write(projection_, app, provider));
  const Json changes = noted_file_changes(writes);
  const Json row = file_change_to_json(
      change_between_values(stored ? stored->settings_config : Json(JsonObject()), provider.settings_config));
  TRY(note_switch(projection_.db, app, provider.id, false, &changes, &row));
  const Result<> done = [&]() -> Result<> {
    TRY(save_provider(projection_.db, app, provider));
    for (const StagedWrites::Write& write : writes) {
      if (auto written = make_staged_write(write); !written) {
        if (stored) {
          if (auto restored = save_provider(projection_.db, app, *stored); !restored)
            log::warn("恢复 {} 供应商 {} 失败: {}", app_id(app), provider.id, restored.error());
        }
        return fail(written.error());
      }
    }
    return {};
  }();
  if (done) {
    files.commit();
    resync_mcp(app);
  } else if (auto restored = files.restore(); !restored) {
    log::warn("恢复 {} Live 文件失败: {}", app_id(app), restored.error());
  }
  forget_switch_note(projection_.db, app);
  return done;
}

// ---- Add, update, delete

Result<> ProviderService::prepare_for_save(AppType app, Provider& provider) {
  if (tools_.profile(app).provider_facts->migrates_model_env_keys)
    migrate_claude_model_env_keys(provider.settings_config);
  TRY(validate_provider_settings(app, provider));
  TRY(refuse_proxy_own_address(projection_.db, app, provider));
  if (provider.meta && provider.meta->common_config_enabled == true) {
    const auto snippet = TRY(load_common_config_snippet(projection_.db, app));
    if (snippet && !trim(*snippet).empty()) {
      auto stripped = remove_common_config_snippet(app, provider.settings_config, *snippet);
      if (stripped) {
        provider.settings_config = std::move(*stripped);
      } else {
        log::warn("Failed to normalize common config before saving {} provider '{}': {}", app_id(app),
                  provider.id, stripped.error());
      }
    }
  }
  strip_redundant_usage_script_credentials(app, provider);
  return {};
}

Result<bool> ProviderService::add_provider(AppType app, Provider provider, bool add_to_live) {
  if (auto mirror = mirror_of(app))
    return mirror->facet.add(mirror->context, std::move(provider), add_to_live);
  // What the tool's files share across providers (Claude's permissions, say) would be gone after a switch to
  // a new provider that says nothing of the snippet: it takes the snippet unless it opts out.
  if (!provider.meta || !provider.meta->common_config_enabled) {
    const auto snippet = TRY(load_common_config_snippet(projection_.db, app));
    if (snippet && !trim(*snippet).empty()) meta_of(provider).common_config_enabled = true;
  }
  TRY(prepare_for_save(app, provider));
  if (is_additive(app)) meta_of(provider).live_config_managed = add_to_live;
  // An add never takes the place of a provider already stored under the id: an edit is an update.
  const auto refuse_taken_id = [&]() -> Result<> {
    if (TRY(get_provider_by_id(projection_.db, provider.id, app))) {
      return fail_message("Provider '{}' already exists in app '{}'", provider.id, app_id(app));
    }
    return {};
  };
  const LoginFacet* login = tools_.profile(app).login;
  if (login && login->account_of(provider)) {
    // The first provider signed in with an account becomes current with its login written.
    const auto guard = locks_.acquire_blocking(app_id(app));
    TRY(refuse_taken_id());
    if (TRY(effective_current(app))) {
      TRY(save_provider(projection_.db, app, provider));
      return true;
    }
    TRY(login->add_first(projection_, provider));
    return true;
  }
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  TRY(refuse_taken_id());
  TRY(save_provider(projection_.db, app, provider));
  const Result<> written = [&]() -> Result<> {
    if (has_current_provider(app)) {
      if (TRY(get_current_provider_id(projection_.db, app))) return {};
      // The first provider becomes current; the device's own mark is left to the first switch.
      return write_and_mark_current(app, provider, false);
    }
    if (is_additive(app) && add_to_live && !is_omo(provider)) {
      return write_provider_live_config(projection_, app, provider);
    }
    return {};
  }();
  if (written) return true;
  // An add that fails leaves nothing behind.
  const Result<> undone = delete_provider_row(projection_.db, app, provider.id);
  if (!undone) log::warn("撤销 {} 供应商 {} 的添加失败: {}", app_id(app), provider.id, undone.error());
  return fail(written.error());
}

Provider ProviderService::with_hand_edits(AppType app, const Provider& stored, bool adopt_snippet) {
  Provider edited = stored;
  keep_live_edits(app, stored, edited, takeover_ && takeover_->is_taken_over(app), adopt_snippet);
  if (edited.settings_config == stored.settings_config) return stored;
  if (auto saved = save_provider(projection_.db, app, edited); !saved) {
    log::warn("保存 {} 供应商 {} 的手改内容失败: {}", app_id(app), stored.id, saved.error());
    name_left_undone(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
    return stored;
  }
  return edited;
}

Result<std::vector<Provider>> ProviderService::rows_following_files(AppType app, const Provider& left,
                                                                    const Json& live,
                                                                    std::string_view written,
                                                                    std::vector<Provider>& before) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  std::vector<Provider> rows;
  for (const auto& [id, other] : TRY(get_all_providers(projection_.db, app))) {
    if (id == left.id) continue;
    Provider followed = other;
    followed.settings_config =
        projector->follow_hand_edits(left.settings_config, live, other.settings_config, id == written);
    if (followed.settings_config == other.settings_config) continue;
    rows.push_back(std::move(followed));
    before.push_back(other);
  }
  return rows;
}

Provider ProviderService::keep_live_edits(AppType app, const Provider& stored, Provider& edited,
                                          bool taken_over, bool adopt_snippet) {
  // Under takeover the live files point at the proxy and the backup holds the user's own, with what the
  // user changed in the files since.
  std::optional<Json> live;
  if (taken_over) takeover_->keep_changes_made_meanwhile(app);
  if (!taken_over) {
    if (auto read = read_app_live_settings(projection_, app)) live = std::move(*read);
  } else if (const auto backup = get_live_backup(projection_.db, app); backup && *backup) {
    if (auto parsed = parse_json((*backup)->original_config)) live = std::move(*parsed);
    // What the kept copy does not hold (a file the takeover leaves alone) is read back as the row holds it.
    if (const TakeoverFacet* facet = tools_.profile(app).takeover; facet && live)
      live = with_members_not_kept(*facet, stored.settings_config, std::move(*live));
  }
  if (!live || value_has_proxy_placeholder(app, *live)) return stored;
  // The other rows learn what the files lost, as a switch away lets them.
  std::vector<Provider> followed;
  auto rows = rows_following_files(app, stored, *live, {}, followed);
  if (!rows) log::warn("{} 的其他供应商未能跟随手改内容: {}", app_id(app), rows.error());
  // The snippet is what the files share now: a value changed there by hand is not undone by the copy the
  // snippet took earlier.
  std::vector<Warning> warnings;
  if (adopt_snippet) sync_common_config_from_live(app, stored, *live, warnings);
  Provider read_back = stored;
  read_back.settings_config = backfill_live_settings(projection_, app, stored, std::move(*live));
  edited.settings_config =
      apply_form_changes(read_back.settings_config, stored.settings_config, edited.settings_config,
                         tool_traits(app).live_language == LiveLanguage::Toml);
  if (!rows || rows->empty()) return stored;
  // The rows that follow the files and the one that takes them in are stored in one step, as a switch
  // stores them: another row is compared with this one's stored copy, and a kill between the two would leave
  // a value changed by hand taken for that row's own.
  rows->push_back(read_back);
  if (auto saved = save_providers(projection_.db, app, *rows); !saved) {
    log::warn("{} 的其他供应商未能跟随手改内容: {}", app_id(app), saved.error());
    return stored;
  }
  return read_back;
}

Result<bool> ProviderService::update_provider(AppType app, std::optional<std::string> original_id,
                                              Provider provider, const Provider* filled_from) {
  if (auto mirror = mirror_of(app))
    return mirror->facet.update(mirror->context, std::move(original_id), std::move(provider));
  const std::string old_key = original_id.value_or(provider.id);
  const bool key_changed = old_key != provider.id;
  // Whether the provider is current (and, for Codex, bound to which account) holds only while no switch runs:
  // the lock is held from the first read to the last write.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  std::optional<Provider> stored = filled_from ? std::optional<Provider>(*filled_from)
                                               : TRY(get_provider_by_id(projection_.db, old_key, app));
  TRY(prepare_for_save(app, provider));
  LiveProjector* projector = projection_.projectors.find(app);
  const auto live_has = [&](std::string_view id, const std::optional<Provider>& known) -> Result<bool> {
    if (!projector || !projector->additive()) return false;
    auto ids = projector->live_provider_ids();
    if (!ids) {
      if (known && known->meta && known->meta->live_config_managed == false) return false;
      return fail(ids.error());
    }
    return std::ranges::find(*ids, id) != ids->end();
  };

  if (key_changed) {
    if (has_current_provider(app))
      return fail_told(Told::ProviderKeyFixed, {app_id(app)},
                       "Only additive-mode providers support changing provider key");
    if (!stored)
      return fail_told(Told::ProviderNotFound, {old_key}, "Original provider '{}' does not exist in app '{}'",
                       old_key, app_id(app));
    if (is_omo(*stored))
      return fail_told(Told::ProviderKeyFixed, {app_id(app)},
                       "Provider key cannot be changed for OMO/OMO Slim providers");
    if (TRY(live_has(old_key, stored))) {
      return fail_told(Told::ProviderKeyFixed, {app_id(app)},
                       "Provider key cannot be changed after the provider has been added to the app config");
    }
    if (TRY(live_has(provider.id, stored)) || TRY(get_provider_by_id(projection_.db, provider.id, app))) {
      return fail_told(Told::ProviderExists, {provider.id, app_id(app)},
                       "Provider '{}' already exists in app '{}'", provider.id, app_id(app));
    }
    meta_of(provider).live_config_managed = false;
    TRY(save_provider(projection_.db, app, provider));
    TRY(delete_provider_row(projection_.db, app, old_key));
    return true;
  }

  if (has_current_provider(app)) {
    const bool is_current = TRY(effective_current(app)) == provider.id;
    const LoginFacet* login = tools_.profile(app).login;
    const std::optional<std::string> old_account =
        login && stored ? login->account_of(*stored) : std::nullopt;
    const std::optional<std::string> new_account = login ? login->account_of(provider) : std::nullopt;
    if (is_current && (old_account || new_account)) {
      SteppedSwitch steps(*this, app);
      TRY(login->update_current(projection_, steps, provider, old_account));
      return true;
    }
    if (!is_current) {
      TRY(save_provider(projection_.db, app, provider));
      return true;
    }
    const bool taken_over = takeover_ && takeover_->is_taken_over(app);
    // The form was filled from the stored row: what the user changed by hand in the live files since the last
    // switch is read back first, and the form wins only where it changed something.
    if (stored) stored = keep_live_edits(app, *stored, provider, taken_over);
    if (taken_over) {
      // The row and the takeover's kept copy change one after the other: a kill between them is finished
      // by the next start, from the note written first, so that giving the files back never brings the old
      // key back.
      // The note holds the change, of the row and of the kept copy, so that a start after a kill lays it
      // over them as it finds them, with what was changed in the files while the program was down.
      const FileChange kept = TRY(takeover_->kept_copy_change(app, provider));
      JsonObject note{
          {"provider", provider.id},
          {"row", file_change_to_json(change_between_values(
                      stored ? stored->settings_config : Json(JsonObject()), provider.settings_config))},
          {"kept", file_change_to_json(kept)}};
      TRY(set_setting(projection_.db, takeover_edit_note_key(app), write_json(Json(std::move(note)))));
      Rollback forget_note([&] {
        if (auto cleared = delete_setting(projection_.db, takeover_edit_note_key(app)); !cleared) {
          log::warn("删除 {} 编辑记录失败: {}", app_id(app), cleared.error());
          name_left_undone(warning(Told::EditNoteLeft, {app_id(app)}, cleared.error()));
        }
      });
      TRY(save_provider(projection_.db, app, provider));
      if (TRY(takeover_->sync_taken_over_live(app, provider))) return true;
      TRY(write_provider_live_config(projection_, app, provider));
      resync_mcp(app);
      return true;
    }
    TRY(update_current_live(app, stored, provider));
    if (takeover_) TRY(takeover_->sync_taken_over_live(app, provider));
    return true;
  }

  // A plugin provider is no entry of the tool's file: the current one is its plugin's file.
  if (const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
      plugins && plugins->is_plugin(provider)) {
    TRY(plugins->update(projection_.db, provider));
    return true;
  }
  if (is_additive(app)) {
    const bool in_live =
        TRY(live_has(provider.id, provider.meta ? std::optional<Provider>(provider) : stored));
    meta_of(provider).live_config_managed = in_live;
    // The form was filled from the stored row: what the user changed by hand inside the provider's entry of
    // the live file is kept, and the form wins only where it changed something.
    if (in_live && stored && projector) {
      if (auto entries = projector->live_provider_entries()) {
        if (const Json* entry = entries->if_contains(provider.id)) {
          Json live = *entry;
          remove_member(live, "_qvl_source");
          remove_member(live, "provider_key");
          provider.settings_config =
              apply_form_changes(std::move(live), stored->settings_config, provider.settings_config);
        }
      }
    }
    TRY(save_provider(projection_.db, app, provider));
    if (in_live) TRY(write_provider_live_config(projection_, app, provider));
    return true;
  }
  TRY(save_provider(projection_.db, app, provider));
  return true;
}

Result<> ProviderService::follow_stored_change(AppType app, const std::vector<Provider>& before,
                                               bool snippet_changed) {
  const std::optional<std::string> current = TRY(effective_current(app));
  bool written = false;
  for (const Provider& earlier : before) {
    const std::optional<Provider> now = TRY(get_provider_by_id(projection_.db, earlier.id, app));
    if (!now || now->settings_config == earlier.settings_config) continue;
    TRY(update_provider(app, std::nullopt, *now, &earlier));
    written = written || earlier.id == current || is_additive(app);
  }
  if (snippet_changed && !written) TRY(sync_current_provider_live(app, true));
  return {};
}

Result<bool> ProviderService::delete_provider(AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) return mirror->facet.remove(mirror->context, id);
  if (has_current_provider(app)) {
    const auto local = settings_.get_local_current_provider_id(app);
    const auto database = TRY(get_current_provider_id(projection_.db, app));
    if (local == id || database == id)
      return fail_told(Told::ProviderIsCurrent, {id}, "无法删除当前正在使用的供应商");
    TRY(delete_provider_row(projection_.db, app, id));
    return true;
  }
  if (is_additive(app)) {
    const std::optional<Provider> stored = TRY(get_provider_by_id(projection_.db, id, app));
    if (const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
        plugins && stored && plugins->is_plugin(*stored)) {
      const bool current = TRY(plugins->is_current(projection_.db, *stored));
      TRY(delete_provider_row(projection_.db, app, id));
      if (current) TRY(plugins->turn_off(*stored));
      return true;
    }
    if (LiveProjector* projector = projection_.projectors.find(app)) {
      auto ids = projector->live_provider_ids();
      if (!ids && !(stored && stored->meta && stored->meta->live_config_managed == false))
        return fail(ids.error());
      if (ids && std::ranges::find(*ids, id) != ids->end()) TRY(projector->remove_live_provider(id));
    }
  }
  TRY(delete_provider_row(projection_.db, app, id));
  return true;
}

Result<bool> ProviderService::update_sort_order(AppType app, const std::vector<ProviderSortUpdate>& updates) {
  OrderedMap<Provider> providers = TRY(get_providers(app));
  for (const ProviderSortUpdate& update : updates) {
    Provider* provider = providers.find(update.id);
    if (!provider) continue;
    // The order alone goes over the stored row, so that an edit saved since the list was read stays; a
    // provider listed from the tool's own file and not yet stored is stored with its place.
    if (TRY(set_provider_sort_index(projection_.db, app, update.id, update.sort_index))) continue;
    provider->sort_index = update.sort_index;
    TRY(save_provider(projection_.db, app, *provider));
  }
  return true;
}

Result<> ProviderService::remove_provider_from_live(AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) return mirror->facet.remove_from_live(mirror->context, id);
  if (!is_additive(app)) {
    return fail_told(Told::ToolCannotRemoveFromFile, {app_id(app)},
                     "App {} does not support remove from live config", app_id(app));
  }
  const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
  std::optional<Provider> stored = TRY(get_provider_by_id(projection_.db, id, app));
  if (plugins && stored && plugins->is_plugin(*stored)) {
    TRY(plugins->take_out(projection_.db, *stored));
  } else {
    LiveProjector* projector = TRY(projection_.projectors.get(app));
    TRY(projector->remove_live_provider(id));
  }
  stored = TRY(get_provider_by_id(projection_.db, id, app));
  if (!stored) return {};
  meta_of(*stored).live_config_managed = false;
  return save_provider(projection_.db, app, *stored);
}

// ---- Import and live reads

Result<bool> ProviderService::import_default_config(AppType app) {
  if (!has_current_provider(app)) return false;
  for (const auto& [id, provider] : TRY(get_providers(app))) {
    if (std::ranges::find(kOfficialSeedIds, id) == kOfficialSeedIds.end()) return false;
  }
  if (live_config_has_proxy_placeholder(app)) {
    return fail(AppError::localized(
        "provider.import.live_taken_over",
        "Live 配置当前处于代理接管状态（包含占位符），不能导入为供应商。"
        "请先关闭代理接管或恢复 Live 配置后重试。",
        "The live config is currently taken over by the proxy (contains placeholders) and cannot be imported "
        "as a provider. Disable proxy takeover or restore the live config first."));
  }
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  if (facts.import_refusal) return fail(facts.import_refusal());
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  Json settings = TRY(projector->read_for_import());
  if (facts.migrates_model_env_keys) migrate_claude_model_env_keys(settings);
  Provider provider;
  provider.id = "default";
  provider.name = "default";
  provider.category = "custom";
  if (const LoginFacet* login = tools_.profile(app).login)
    login->import_default(provider, settings, *projector);
  // The name the tool's own entry gives the provider, where it gives one.
  if (const auto read = read_provider_fields(app, settings); read && *read && !is_blank((*read)->name))
    provider.name = std::string(trim((*read)->name));
  provider.settings_config = std::move(settings);
  TRY(refuse_proxy_own_address(projection_.db, app, provider));
  TRY(save_provider(projection_.db, app, provider));
  TRY(set_current_provider(projection_.db, app, provider.id));
  TRY(settings_.set_local_current_provider_id(app, provider.id));
  if (const std::string_view seed = facts.official_seed_after_import; !seed.empty()) {
    if (auto seeded = ensure_official_provider(projection_.db, seed, app); !seeded) {
      log::warn("Failed to ensure {} seed after import: {}", seed, seeded.error());
    }
  }
  return true;
}

Result<std::size_t> ProviderService::import_additive_providers(AppType app) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  const JsonObject entries = TRY(projector->live_provider_entries());
  if (entries.empty()) return std::size_t{0};
  const std::set<std::string> stored_ids = TRY(get_provider_ids(projection_.db, app));
  const bool renames = tools_.profile(app).provider_facts->renames_on_import;
  std::size_t count = 0;
  for (const auto& member : entries) {
    const std::string id(member.key());
    if (trim(id).empty()) {
      log::warn("Skipping {} provider with empty name", app_id(app));
      continue;
    }
    if (!projector->imports_entry(id, member.value())) continue;
    Json settings = member.value();
    // Markers the tool's reader adds are not part of the entry.
    remove_member(settings, "_qvl_source");
    remove_member(settings, "provider_key");
    if (stored_ids.contains(id)) {
      auto existing = get_provider_by_id(projection_.db, id, app);
      if (!existing || !*existing) {
        log::warn("{} provider '{}' disappeared while importing live config", app_id(app), id);
        continue;
      }
      if ((*existing)->settings_config == settings) continue;
      Provider updated = **existing;
      updated.settings_config = std::move(settings);
      if (renames) updated.name = projector->imported_name(id, member.value());
      if (auto saved = save_provider(projection_.db, app, updated); !saved) {
        log::warn("Failed to update {} provider '{}' from live config: {}", app_id(app), id, saved.error());
        continue;
      }
      log::info("Updated {} provider '{}' from live config", app_id(app), id);
    } else {
      Provider created;
      created.id = id;
      created.name = projector->imported_name(id, member.value());
      created.settings_config = std::move(settings);
      meta_of(created).live_config_managed = true;
      if (auto saved = save_provider(projection_.db, app, created); !saved) {
        log::warn("Failed to import {} provider '{}': {}", app_id(app), id, saved.error());
        continue;
      }
      log::info("Imported {} provider '{}' from live config", app_id(app), id);
    }
    ++count;
  }
  return count;
}

void ProviderService::follow_additive_files() {
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.additive(); })) {
    LiveProjector* projector = projection_.projectors.find(app);
    if (mirror_of(app) || !projector) continue;
    // A file that cannot be read says nothing of what it holds: the rows stay as they are.
    const auto ids = projector->live_provider_ids();
    const auto providers = get_providers(app);
    if (!ids || !providers) continue;
    const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
    for (const auto& [id, provider] : *providers) {
      if (provider.meta && provider.meta->live_config_managed == false) continue;
      if (is_omo(provider) || (plugins && plugins->is_plugin(provider))) continue;
      if (std::ranges::find(*ids, id) != ids->end()) continue;
      Provider out = provider;
      meta_of(out).live_config_managed = false;
      if (auto saved = save_provider(projection_.db, app, out); !saved) {
        log::warn("{} 供应商 {} 不在配置文件中，标记失败: {}", app_id(app), id, saved.error());
      } else {
        log::warn("{} 供应商 {} 不在配置文件中：已标记为未加入", app_id(app), id);
      }
    }
  }
}

Result<std::vector<std::string>> ProviderService::live_provider_ids(AppType app) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  return projector->live_provider_ids();
}

Result<Json> ProviderService::read_live_settings(AppType app) {
  return read_app_live_settings(projection_, app);
}

// The setting is Codex's own: its unified history lives in Codex's files.
Result<bool> ProviderService::apply_codex_session_unify_toggle() {
  constexpr AppType codex = AppType::Codex;
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  const auto guard = locks_.acquire_blocking(app_id(codex));
  const std::string current = TRY(current_provider_id(codex));
  if (current.empty()) return false;
  const OrderedMap<Provider> providers = TRY(get_providers(codex));
  const Provider* provider = providers.find(current);
  const LoginFacet* login = tools_.profile(codex).login;
  // Only the official provider's live files depend on the setting.
  if (!provider ||
      !(has_category(*provider, ProviderCategory::Official) || (login && login->own_sign_in(*provider))))
    return false;
  if (takeover_ && TRY(takeover_->sync_taken_over_live(codex, *provider))) return true;
  TRY(write_provider_live_config(projection_, codex, *provider));
  if (mcp_) {
    if (auto synced = mcp_->sync_app_servers_from_db(codex); !synced) {
      log::warn("统一会话开关重写 live 后重投影 Codex MCP 失败（将在下次同步时自愈）: {}", synced.error());
    }
  }
  return true;
}

Result<> ProviderService::sync_live_managed_providers(AppType app) {
  std::size_t synced = 0;
  // Each provider is written even when another could not be; those that could not are the answer.
  std::vector<std::string> failures;
  for (const auto& [id, provider] : TRY(get_providers(app))) {
    // Only a provider taken out of the live file on purpose stays out of it.
    if ((provider.meta && provider.meta->live_config_managed == false) || is_omo(provider)) continue;
    if (auto written = write_provider_live_config(projection_, app, provider); !written) {
      log::warn("Failed to sync {} provider '{}' to live: {}", app_id(app), id, written.error());
      failures.push_back(fmt::format("{}: {}", id, written.error()));
      continue;
    }
    ++synced;
  }
  log::info("Synced {} {} providers to live config", synced, app_id(app));
  if (!failures.empty())
    return fail_told(Told::ToolsNotSynced, {app_id(app)}, "{}", fmt::join(failures, "; "));
  return {};
}

Result<> ProviderService::sync_all_current_providers_live() {
  std::vector<std::string> failures;
  // The tools named in the answer, each once.
  std::vector<std::string> unsynced;
  const auto note = [&](std::string_view name) {
    if (std::ranges::find(unsynced, name) == unsynced.end()) unsynced.emplace_back(name);
  };
  for (const AppType app : kAllApps) {
    // A mirrored tool's file is its catalogue: there is nothing to write back.
    if (tools_.profile(app).mirrored) continue;
    const Result<> synced = is_additive(app) ? sync_live_managed_providers(app) : [&]() -> Result<> {
      // Which provider is current is read under the lock: a switch under way would be undone otherwise.
      std::optional<AppSwitchLocks::Guard> guard;
      if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
      const std::optional<std::string> current = TRY(effective_current(app));
      if (!current) return {};
      const OrderedMap<Provider> providers = TRY(get_providers(app));
      const Provider* provider = providers.find(*current);
      if (!provider) return {};
      if (takeover_ && TRY(takeover_->sync_taken_over_live(app, *provider))) return {};
      return rewrite_current_files(app, *provider, [&]() -> Result<> {
        // What this cannot write the whole MCP sync below writes again, and answers for: it is not named
        // here.
        std::vector<Warning> written_again;
        resync_mcp(app, &written_again);
        return {};
      });
    }();
    if (!synced) {
      log::warn("同步 Provider 到 {} 失败: {}", app_id(app), synced.error());
      failures.push_back(fmt::format("provider/{}: {}", app_id(app), synced.error()));
      note(app_id(app));
    }
  }
  if (mcp_) {
    if (auto synced = mcp_->sync_all_enabled(); !synced) {
      failures.push_back(fmt::format("mcp: {}", synced.error()));
      note("MCP");
    }
  }
  if (skills_) {
    for (const AppType app : kAllApps) {
      if (auto synced = skills_->sync_app_skills(app); !synced) {
        log::warn("同步 Skill 到 {} 失败: {}", app_id(app), synced.error());
        failures.push_back(fmt::format("skill/{}: {}", app_id(app), synced.error()));
        note(app_id(app));
      }
    }
  }
  if (failures.empty()) return {};
  return fail_told(Told::ToolsNotSynced, {join(unsynced, ",")}, "部分 live 配置同步失败: {}",
                   fmt::join(failures, "; "));
}

Result<> ProviderService::sync_current_provider_live(AppType app, bool keep_hand_edits) {
  if (is_additive(app)) {
    TRY(sync_live_managed_providers(app));
    if (mcp_) return mcp_->sync_app_servers_from_db(app);
    return {};
  }
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  const std::optional<std::string> current = TRY(effective_current(app));
  if (!current) return {};
  const OrderedMap<Provider> providers = TRY(get_providers(app));
  const Provider* found = providers.find(*current);
  if (!found) return {};
  const Provider provider = keep_hand_edits && tools_.profile(app).provider_facts->reads_back_on_switch
                                ? with_hand_edits(app, *found, false)
                                : *found;
  if (takeover_ && TRY(takeover_->sync_taken_over_live(app, provider))) return {};
  return rewrite_current_files(app, provider, [&] {
    return mcp_ && reprojects_mcp(app) ? mcp_->sync_app_servers_from_db(app) : Result<>();
  });
}

Result<> ProviderService::rewrite_current_files(AppType app, const Provider& provider,
                                                const std::function<Result<>()>& then) {
  // The provider's files are written without the MCP servers: noted like a switch, with what the write
  // changes in each file, until they are back, so that a kill in between is finished by the next start
  // over what was changed in the files meanwhile.
  const std::vector<StagedWrites::Write> writes = TRY(held_live_write(projection_, app, provider));
  const Json changes = noted_file_changes(writes);
  TRY(note_switch(projection_.db, app, provider.id, false, &changes));
  Rollback forget([&] { forget_switch_note(projection_.db, app); });
  for (const StagedWrites::Write& write : writes) TRY(make_staged_write(write));
  return then();
}

// ---- Custom endpoints

Result<std::vector<CustomEndpoint>> ProviderService::get_custom_endpoints(AppType app,
                                                                          std::string_view provider_id) {
  const OrderedMap<Provider> providers = TRY(get_providers(app));
  std::vector<CustomEndpoint> endpoints;
  if (const Provider* provider = providers.find(provider_id); provider && provider->meta) {
    for (const auto& [url, endpoint] : provider->meta->custom_endpoints) endpoints.push_back(endpoint);
  }
  // Newest first; using one does not move it.
  std::ranges::sort(endpoints, [](const CustomEndpoint& a, const CustomEndpoint& b) {
    return a.added_at != b.added_at ? a.added_at > b.added_at : a.url < b.url;
  });
  return endpoints;
}

Result<> ProviderService::add_custom_endpoint(AppType app, std::string_view provider_id,
                                              std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  if (normal.empty()) {
    return fail(AppError::localized("provider.endpoint.url_required", "URL 不能为空", "URL cannot be empty"));
  }
  return insert_provider_endpoint(projection_.db, app, provider_id, normal);
}

Result<> ProviderService::remove_custom_endpoint(AppType app, std::string_view provider_id,
                                                 std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  return delete_provider_endpoint(projection_.db, app, provider_id, normal);
}

Result<> ProviderService::update_endpoint_last_used(AppType app, std::string_view provider_id,
                                                    std::string_view url) {
  std::optional<Provider> provider = TRY(get_provider_by_id(projection_.db, provider_id, app));
  if (!provider || !provider->meta) return {};
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  CustomEndpoint* endpoint = provider->meta->custom_endpoints.find(normal);
  if (!endpoint) return {};
  endpoint->last_used = now_unix_millis();
  return save_provider(projection_.db, app, *provider);
}

// ---- Universal providers

Result<bool> ProviderService::save_universal_provider(const UniversalProvider& provider) {
  TRY(quilvane::save_universal_provider(projection_.db, provider));
  return true;
}

Result<bool> ProviderService::delete_universal_provider(std::string_view id) {
  const std::optional<UniversalProvider> found = TRY(find_universal_provider(projection_.db, id));
  TRY(remove_universal_provider(projection_.db, id));
  if (!found) return true;
  const std::array<std::pair<AppType, bool>, 3> apps = {{{AppType::Claude, found->apps.claude},
                                                         {AppType::Codex, found->apps.codex},
                                                         {AppType::Gemini, found->apps.gemini}}};
  for (const auto& [app, enabled] : apps) {
    if (!enabled) continue;
    // A projected row that cannot be deleted would outlive its record unseen.
    TRY(delete_provider_row(projection_.db, app, fmt::format("universal-{}-{}", app, id)));
  }
  return true;
}

Result<bool> ProviderService::sync_universal_provider(std::string_view id) {
  const std::optional<UniversalProvider> found = TRY(find_universal_provider(projection_.db, id));
  if (!found) return fail_told(Told::UniversalProviderNotFound, {id}, "统一供应商 {} 不存在", id);
  std::vector<std::string> failed;
  std::array<std::pair<AppType, std::optional<Provider>>, 3> projections = {{
      {AppType::Claude, to_claude_provider(*found)},
      {AppType::Codex, to_codex_provider(*found)},
      {AppType::Gemini, to_gemini_provider(*found)},
  }};
  // Every tool's row is judged before any is stored, so that a refused one leaves the others as they were.
  for (auto& [app, projected] : projections) {
    if (!projected) continue;
    const std::string projected_id = fmt::format("universal-{}-{}", app_id(app), id);
    if (const auto existing = TRY(get_provider_by_id(projection_.db, projected_id, app))) {
      Json merged = existing->settings_config;
      merge_json(merged, projected->settings_config);
      projected->settings_config = std::move(merged);
    }
    TRY(refuse_proxy_own_address(projection_.db, app, *projected));
  }
  for (const auto& [app, projected] : projections) {
    const std::string projected_id = fmt::format("universal-{}-{}", app_id(app), id);
    if (!projected) {
      TRY(delete_provider_row(projection_.db, app, projected_id));
      continue;
    }
    const Provider& row = *projected;
    TRY(save_provider(projection_.db, app, row));
    const auto current = effective_current(app);
    if (!current) {
      log::warn("读取 {} 当前供应商失败，跳过统一供应商的 live 重投影: {}", app_id(app), current.error());
      failed.emplace_back(app_id(app));
    } else if (*current == projected_id) {
      if (auto synced = sync_current_provider_live(app); !synced) {
        log::warn("统一供应商同步后重写 {} live 配置失败: {}", app_id(app), synced.error());
        failed.emplace_back(app_id(app));
      }
    }
  }
  if (failed.empty()) return true;
  return fail_told(Told::ToolsNotSynced, {join(failed, ",")},
                   "统一供应商已保存到数据库，但以下应用的配置文件未能写入，仍是旧内容：{}"
                   "。请重试同步，或切换一次该应用的供应商。",
                   fmt::join(failed, "、"));
}

// The command is Pi's own: its providers' usage scripts are kept apart from the generic provider form.
Result<bool> ProviderService::update_pi_provider_usage_script(std::string_view id, UsageScript script) {
  const std::optional<Mirror> mirror = mirror_of(AppType::Pi);
  if (!mirror) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  return mirror->facet.set_usage_script(mirror->context, id, std::move(script));
}

}  // namespace quilvane
