// Codex providers signed in with a ChatGPT account: a switch or an edit writes the account's login into
// `auth.json`, takes over first what the Codex CLI refreshed in the login it leaves, and clears that login
// after. Every step that fails puts Codex's files back from a snapshot taken before the first write.
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "convert/codex_provider_kind.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_snapshot.h"
#include "live/codex/codex_managed_auth.h"
#include "live/codex/codex_provider_tables.h"
#include "model/provider_kind.h"
#include "platform/files.h"
#include "platform/write_plan.h"
#include "projection/noted_writes.h"
#include "settings/tool_paths.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "tools/login_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

constexpr AppType kCodex = AppType::Codex;

/// A switch away from a Codex provider signed in with a ChatGPT account.
struct AccountLeave {
  std::string account_id;
  std::optional<std::string> expected_refresh_token;
};

/// After a failed step of a change of Codex's login, once the caller put back its own part (`failures`
/// lists what it could not): Codex's files are restored. The step's error alone when everything was put back.
AppError undo_codex_change(Files& files, std::string_view step, const AppError& error,
                           const CodexLiveSnapshot& snapshot, std::vector<std::string> failures) {
  if (auto restored = restore_codex_live_snapshot(files, snapshot); !restored)
    failures.push_back(restored.error().text());
  if (failures.empty()) return error;
  return told_as_cause(AppError::message(fmt::format("{}失败: {}; 回滚同时失败: {}", step, error.text(),
                                                     fmt::join(failures, "; "))),
                       error);
}

Result<std::optional<AccountLeave>> account_being_left(const Projection& projection,
                                                       const std::optional<std::string>& previous,
                                                       const std::optional<std::string>& next) {
  if (!previous || previous == next) return std::nullopt;
  if (!projection.codex_accounts)
    return fail_message("Codex OAuth 账号 {} 的 live 凭据无法确认：账号服务不可用", *previous);
  return AccountLeave{*previous, TRY(projection.codex_accounts->adopt_live_credentials(*previous))};
}

/// The live write, with the login of an account being left checked before and cleared after: the check keeps
/// a token the Codex CLI refreshed meanwhile from being lost.
Result<> write_account_change(Files& files, const Projection& projection, const Provider& resolved,
                              const AccountLeave* leaving) {
  std::optional<std::string_view> expected;
  if (leaving && leaving->expected_refresh_token) expected = *leaving->expected_refresh_token;
  if (leaving && expected) TRY(verify_codex_managed_live_auth(files, leaving->account_id, *expected));
  TRY(write_app_live_settings(files, projection, AppType::Codex, resolved));
  if (leaving) TRY(clear_codex_managed_oauth_live_auth(files, leaving->account_id, expected));
  return {};
}

/// A switch from or to a ChatGPT account's login: Codex's files are put back from a snapshot, and the
/// device's mark with them, when a step fails. The writes are held until the note says what they change, so
/// that a start after a kill lays that change over the files as it finds them; the login is noted by a
/// digest of what it leaves in `auth.json` alone.
Result<> switch_codex_account(Files& files, const Projection& projection, SwitchSteps& steps,
                              const Provider& resolved, const AccountLeave* leaving) {
  const CodexLiveSnapshot snapshot = TRY(snapshot_codex_live_files(files));
  const std::optional<std::string> previous_local = steps.local_current();
  // Held as the command read the files: what Codex wrote to them since (its renewed login too) is no
  // change of the switch's, and is laid over the writes, or refuses them, when they are made.
  WritePlan held = WritePlan::held_as_read();
  // The MCP servers go into the held text too, so that no reader finds the file without them.
  TRY(held.run(files, [&](Files& held_files) -> Result<> {
    TRY(write_account_change(held_files, projection, resolved, leaving));
    steps.servers_into(held_files);
    return {};
  }));
  const std::vector<HeldWrite> writes = held.release();
  const Json noted = noted_file_changes(files, writes, get_codex_auth_path());
  TRY(steps.note_switch(resolved.id, true, &noted));
  const auto undo = [&](std::string_view step, const AppError& error, bool restore_local) {
    std::vector<std::string> failures;
    if (restore_local) {
      if (auto restored = steps.set_local_current(previous_local); !restored)
        failures.push_back(fmt::format("恢复本地 current 失败: {}", restored.error()));
    }
    auto undone = undo_codex_change(files, step, error, snapshot, std::move(failures));
    steps.forget_switch_note();
    return fail(std::move(undone));
  };
  for (const HeldWrite& write : writes) {
    if (auto written = files.make_held_write(write); !written)
      return undo("写入 Codex Live", written.error(), false);
  }
  if (auto marked = steps.set_local_current(resolved.id); !marked)
    return undo("更新本地 current", marked.error(), true);
  if (auto marked = steps.set_current(resolved.id); !marked)
    return undo("更新数据库 current", marked.error(), true);
  steps.forget_switch_note();
  return {};
}

bool official(const Provider& provider) {
  return has_category(provider, ProviderCategory::Official) || is_codex_official_provider(provider);
}

class CodexLogin final : public LoginFacet {
 public:
  std::optional<std::string> account_of(const Provider& provider) const override {
    const auto account = provider.meta ? get_bound_account_id(*provider.meta, "codex_oauth") : std::nullopt;
    if (!account || is_blank(*account)) return std::nullopt;
    return std::string(trim(*account));
  }

  bool own_sign_in(const Provider& provider) const override { return is_codex_official_provider(provider); }

  Result<> name_default_account(const Projection& projection, Provider& provider) const override {
    if (!provider.meta || !provider.meta->auth_binding) return {};
    AuthBinding& binding = *provider.meta->auth_binding;
    if (binding.source != AuthBindingSource::ManagedAccount || binding.auth_provider != "codex_oauth")
      return {};
    if (binding.account_id && !is_blank(*binding.account_id)) return {};
    // Named here, so that the switch writes that account's login and the form shows which one it is.
    std::optional<std::string> account =
        projection.codex_accounts ? projection.codex_accounts->default_account() : std::nullopt;
    if (!account)
      return fail_told(Told::NoSignedInAccount, {"codex_oauth"},
                       "No ChatGPT account is signed in for provider '{}'", provider.id);
    binding.account_id = std::move(account);
    return {};
  }

  Result<> switch_login(Files& files, const Projection& projection, SwitchSteps& steps,
                        const Provider& target, const std::optional<std::string>& previous,
                        const std::optional<std::string>& next) const override {
    const std::optional<AccountLeave> leaving = TRY(account_being_left(projection, previous, next));
    // The account's tokens are fetched before any file is touched: a login that fails changes nothing.
    const Provider resolved = TRY(resolve_live_settings(projection, AppType::Codex, target, steps.undone()));
    return switch_codex_account(files, projection, steps, resolved, leaving ? &*leaving : nullptr);
  }

  Result<> add_first(Files& files, const Projection& projection, const Provider& provider,
                     LeftUndone& undone) const override {
    const std::optional<Provider> earlier = TRY(get_provider_by_id(projection.db, provider.id, kCodex));
    const Provider resolved = TRY(resolve_live_settings(projection, AppType::Codex, provider, undone));
    const CodexLiveSnapshot snapshot = TRY(snapshot_codex_live_files(files));
    bool saved = false;
    const Result<> written = [&]() -> Result<> {
      TRY(write_app_live_settings(files, projection, AppType::Codex, resolved));
      TRY(save_provider(projection.db, kCodex, provider));
      saved = true;
      return set_current_provider(projection.db, kCodex, provider.id);
    }();
    if (written) return {};
    std::vector<std::string> failures;
    if (saved) {
      const Result<> restored = earlier ? save_provider(projection.db, kCodex, *earlier)
                                        : delete_provider_row(projection.db, kCodex, provider.id);
      if (!restored) failures.push_back(fmt::format("恢复 Provider 数据失败: {}", restored.error()));
    }
    return fail(undo_codex_change(files, "新增首个托管 Codex provider", written.error(), snapshot,
                                  std::move(failures)));
  }

  /// The live login of the account left is taken over first and cleared after, and a failure puts the
  /// files, the row and the proxy's backup back. Under takeover the backup takes the provider, and the files
  /// only what the proxy leaves to them.
  Result<> update_current(Files& files, const Projection& projection, SwitchSteps& steps,
                          const Provider& provider,
                          const std::optional<std::string>& old_account) const override {
    const std::optional<AccountLeave> leaving =
        TRY(account_being_left(projection, old_account, account_of(provider)));
    std::optional<std::string_view> expected;
    if (leaving && leaving->expected_refresh_token) expected = *leaving->expected_refresh_token;
    const std::optional<LiveBackup> backup = TRY(get_live_backup(projection.db, kCodex));
    const bool takeover = steps.has_takeover();
    const bool placeholder = takeover && steps.live_has_placeholder();
    const Provider resolved =
        TRY(resolve_live_settings(projection, AppType::Codex, provider, steps.undone()));
    const CodexLiveSnapshot snapshot = TRY(snapshot_codex_live_files(files));

    if (!takeover || (!backup && !placeholder)) {
      const Result<> written = [&]() -> Result<> {
        // One write of `config.toml` holds the provider and its MCP servers, as a switch's does.
        WritePlan held = WritePlan::held_as_read();
        TRY(held.run(files, [&](Files& held_files) -> Result<> {
          TRY(write_account_change(held_files, projection, resolved, leaving ? &*leaving : nullptr));
          steps.servers_into(held_files);
          return {};
        }));
        for (const HeldWrite& write : held.release()) TRY(files.make_held_write(write));
        return save_provider(projection.db, kCodex, provider);
      }();
      if (!written)
        return fail(undo_codex_change(files, "更新托管 Codex provider", written.error(), snapshot, {}));
      steps.resync_mcp();
      return {};
    }

    const auto verify = [&]() -> Result<> {
      if (leaving && expected) return verify_codex_managed_live_auth(files, leaving->account_id, *expected);
      return {};
    };
    const Result<> written = [&]() -> Result<> {
      TRY(verify());
      if (auto updated =
              steps.update_live_backup(provider, leaving ? std::optional(leaving->account_id) : std::nullopt);
          !updated) {
        return fail(told_as_cause(AppError::message(fmt::format("更新 Live 备份失败: {}", updated.error())),
                                  updated.error()));
      }
      if (placeholder) {
        if (auto refreshed = steps.refresh_takeover_live(provider); !refreshed)
          return fail(
              told_as_cause(AppError::message(fmt::format("同步 Codex Live 配置失败: {}", refreshed.error())),
                            refreshed.error()));
      } else {
        // Without the proxy's key the files are the provider's own, as outside a takeover.
        TRY(verify());
        TRY(write_app_live_settings(files, projection, AppType::Codex, resolved));
      }
      if (leaving) TRY(clear_codex_managed_oauth_live_auth(files, leaving->account_id, expected));
      return save_provider(projection.db, kCodex, provider);
    }();
    if (written) return {};
    std::vector<std::string> failures;
    const Result<> restored = backup ? save_live_backup(projection.db, kCodex, backup->original_config)
                                     : delete_live_backup(projection.db, kCodex);
    if (!restored) failures.push_back(fmt::format("恢复 Codex Live 备份失败: {}", restored.error()));
    return fail(undo_codex_change(files, "更新接管中的 Codex provider", written.error(), snapshot,
                                  std::move(failures)));
  }

  /// A Codex provider with a key of its own must be complete before it replaces the live login.
  Result<> check_before_write(const Projection& projection, const Provider& target, bool keep_own_sign_in,
                              LeftUndone& undone) const override {
    const Provider resolved = TRY(resolve_live_settings(projection, AppType::Codex, target, undone));
    if (!resolved.settings_config.is_object())
      return fail(AppError::config("Codex 供应商配置必须是 JSON 对象"));
    const Json* auth = resolved.settings_config.as_object().if_contains("auth");
    if (!auth) return fail(AppError::config("Codex 供应商配置缺少 'auth' 字段"));
    std::optional<std::string_view> category;
    if (resolved.category) category = *resolved.category;
    TRY(validate_codex_third_party_config(
        category, *auth, JsonView(resolved.settings_config)["config"].string(), keep_own_sign_in));
    return {};
  }

  void after_switch(Files& files, const Provider& target, bool keep_own_sign_in,
                    std::vector<Warning>& warnings) const override {
    if (!account_of(target) && official(target)) {
      const Json auth = JsonView(target.settings_config)["auth"].copy();
      if (auto removed = remove_stale_codex_key_auth(files, auth); !removed) {
        log::warn("Failed to clean stale Codex auth.json: {}", removed.error());
        warnings.push_back(warning(Told::CodexAuthCleanupFailed, {}, removed.error()));
      } else if (*removed) {
        log::info("Removed stale third-party auth.json after switching to official Codex provider '{}'",
                  target.id);
      }
    }
    const Json& settings = target.settings_config;
    if (!official(target) && !keep_own_sign_in &&
        !codex_keeps_builtin_login(JsonView(settings)["auth"].copy(), JsonView(settings)["config"].text()) &&
        files.path_exists(get_codex_auth_path()) && !codex_auth_file_is_empty(files)) {
      log::warn("Codex auth.json still present after a preservation-off third-party switch");
      warnings.push_back(warning(Told::CodexAuthCleanupFailed));
    }
  }

  void import_default(Provider& provider, Json& settings, LiveProjector& projector) const override {
    const Json* auth = JsonView(settings)["auth"].get();
    const auto config = JsonView(settings)["config"].string();
    if (!extract_codex_api_key(auth, config) && auth && codex_auth_has_credentials(*auth))
      provider.category = "official";
    // The MCP tables belong to the MCP list.
    settings = projector.sanitize_backfill(provider, std::move(settings));
  }
};

}  // namespace

const LoginFacet& codex_login_facet() {
  static const CodexLogin login;
  return login;
}

}  // namespace quilvane
