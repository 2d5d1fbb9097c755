// Keeping a Codex account's tokens fresh: the refresh, the stored account and the live login brought to
// the same tokens, and the access token handed to a request.
#include "accounts/codex_oauth.h"
#include "accounts/codex_oauth_exchange.h"
#include "base/crypto.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"
#include "platform/write_plan.h"

namespace quilvane::accounts {

using namespace chatgpt_auth;

namespace {

/// The code of an OAuth error body, lower-cased.
std::optional<std::string> refresh_error_code(std::string_view body) {
  const auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonView value(*parsed);
  std::optional<std::string_view> code;
  if (value["error"].is_object()) {
    code = value["error"]["code"].string();
  } else if (value["error"].is_string()) {
    code = value["error"].string();
  }
  if (!code) code = value["code"].string();
  if (!code) return std::nullopt;
  std::string lower(*code);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

/// RFC 3339 in UTC with nine fractional digits, as the Codex CLI writes it.
std::string last_refresh_text(std::int64_t unix_ms) {
  const Timestamp time = from_unix_millis(unix_ms);
  return fmt::format("{}.{:09}Z", format_utc_time(time, "%Y-%m-%dT%H:%M:%S"),
                     (((unix_ms % 1000) + 1000) % 1000) * 1'000'000);
}

/// Sets a renewed login's tokens and time in the tool's file, only while the file is the account's login
/// holding `expected`; true when it was written.
Result<bool> renew_live_login(Files& files, std::string_view account_id, std::string_view expected,
                              const Json& renewed) {
  return write_codex_managed_oauth_live_auth(files, account_id, expected, renewed);
}

}  // namespace

Task<CodexResult<OAuthTokenResponse>> CodexOAuthManager::refresh_tokens(std::string refresh_token) {
  const std::string client_id = oauth_client_id();
  auto response = CO_TRY(co_await send(auth_request("/oauth/token", "application/x-www-form-urlencoded",
                                                    form_body({{"grant_type", "refresh_token"},
                                                               {"refresh_token", refresh_token},
                                                               {"client_id", client_id},
                                                               {"scope", "openid profile email"}}))));
  if (success(response)) co_return co_await decode_body<OAuthTokenResponse>(response);
  const std::string body = co_await body_text_or_empty(response);
  if (response.status == 401 || response.status == 403) co_return fail(error(Kind::RefreshTokenInvalid));
  const auto code = refresh_error_code(body);
  if (code && (*code == "refresh_token_expired" || *code == "refresh_token_reused" ||
               *code == "refresh_token_invalidated")) {
    co_return fail(error(Kind::RefreshTokenInvalid));
  }
  co_return fail(
      error(Kind::TokenFetchFailed, fmt::format("Refresh 失败: {} - {}", status_text(response), body)));
}

Task<CodexResult<CodexTokenUpdate>> CodexOAuthManager::update_account_tokens(
    std::string account_id, std::string refresh_token, std::optional<std::string> id_token,
    std::optional<std::int64_t> offered, bool force) {
  id_token = non_blank(id_token);
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return CodexTokenUpdate::AccountMissing;
  CodexAccountData& account = found->second;
  const bool refresh_differs = account.refresh_token != refresh_token;
  const bool id_differs = id_token && account.id_token != id_token;
  bool changed = false;
  bool drop_cache = false;
  CodexTokenUpdate outcome = CodexTokenUpdate::Unchanged;
  const std::int64_t stored = account.token_updated_at_ms;
  if (!refresh_differs && !id_differs) {
    if (stored <= 0) {
      account.token_updated_at_ms = offered && *offered > 0 ? *offered : now_unix_millis();
      changed = true;
    } else if (offered && *offered > stored) {
      account.token_updated_at_ms = *offered;
      changed = true;
    }
  } else {
    bool accept = force;
    if (!force) {
      if (stored > 0 && offered && *offered > stored) {
        accept = true;
      } else if (stored > 0 && offered && *offered < stored) {
        co_return CodexTokenUpdate::OlderThanStored;
      } else {
        co_return CodexTokenUpdate::OrderUnknown;
      }
    }
    if (accept) {
      if (refresh_differs) account.refresh_token = refresh_token;
      if (id_differs) account.id_token = id_token;
      changed = drop_cache = true;
      outcome = CodexTokenUpdate::Updated;
      const std::int64_t before = account.token_updated_at_ms;
      if (!force) {
        if (offered && *offered != before) account.token_updated_at_ms = *offered;
      } else if (offered && *offered > before) {
        account.token_updated_at_ms = *offered;
      } else {
        account.token_updated_at_ms = std::max(now_unix_millis(), saturating_add(before, std::int64_t{1}));
      }
    }
  }
  if (drop_cache) access_tokens_.erase(account_id);
  if (outcome == CodexTokenUpdate::Unchanged && changed) outcome = CodexTokenUpdate::TimeRecorded;
  if (changed) CO_TRY(co_await save());
  co_return outcome;
}

Task<CodexResult<std::optional<CodexManagedLiveCredentials>>> CodexOAuthManager::check_workspace_matches_disk(
    const std::string& account_id) {
  using Live = std::optional<CodexManagedLiveCredentials>;
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  if (!found->second.chatgpt_account_id) {
    co_return fail(error(Kind::Parse, fmt::format("账号 {} 缺少 workspace 身份，请重新认证", account_id)));
  }
  const std::string workspace = *found->second.chatgpt_account_id;
  const std::optional<std::string> id_token = found->second.id_token;
  auto live = co_await run_blocking([&] {
    // On a worker, under no plan: a command that asks for the token does not lend it its own.
    Files no_plan;
    return read_codex_managed_live_credentials(
        no_plan, account_id, id_token ? std::optional<std::string_view>(*id_token) : std::nullopt);
  });
  if (!live) co_return fail(error(Kind::TokenFetchFailed, live.error().text()));
  if (!*live) co_return Live();
  if ((*live)->chatgpt_account_id != workspace) {
    co_return fail(
        error(Kind::TokenFetchFailed,
              fmt::format("Codex OAuth 账号 {} 的 workspace 与磁盘凭据不一致，本次操作已取消", account_id)));
  }
  co_return std::move(*live);
}

Task<CodexResult<std::optional<std::string>>> CodexOAuthManager::check_live_auth_unchanged(
    std::string account_id) {
  const auto gate = co_await operation_gate_.lock_shared();
  const auto lock = account_locks_.of(account_id);
  const auto held = co_await lock->lock();
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  const auto live = CO_TRY(co_await check_workspace_matches_disk(account_id));
  if (!live) co_return std::optional<std::string>();
  const auto outcome = CO_TRY(co_await update_account_tokens(
      account_id, live->state.refresh_token, live->state.id_token, live->state.last_refresh, false));
  if (outcome == CodexTokenUpdate::OrderUnknown) {
    co_return fail(
        error(Kind::TokenFetchFailed,
              fmt::format("Codex CLI 账号 {} 的磁盘凭据已变化，但无法安全判断 refresh token "
                          "新旧；为避免覆盖或删除有效登录，"
                          "本次操作已取消。请先在认证中心重新登录该账号；若仍失败，请移除后重新登录",
                          account_id)));
  }
  if (outcome == CodexTokenUpdate::AccountMissing) co_return fail(error(Kind::AccountNotFound, account_id));
  co_return std::optional<std::string>(live->state.refresh_token);
}

Task<CodexResult<std::string>> CodexOAuthManager::sync_codex_live_auth_tokens(std::string account_id,
                                                                              LeftUndone& undone) {
  // Import what the Codex CLI may have refreshed itself.
  if (auto live = CO_TRY(co_await check_workspace_matches_disk(account_id))) {
    CO_TRY(co_await update_account_tokens(account_id, live->state.refresh_token, live->state.id_token,
                                          live->state.last_refresh, false));
  }
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  if (const auto cached = access_tokens_.find(account_id);
      cached != access_tokens_.end() && !codex_token_expiring(cached->second)) {
    co_return cached->second.access_token;
  }
  std::string used = accounts_.at(account_id).refresh_token;
  auto answer = co_await refresh_tokens(used);
  if (!answer && answer.error().kind == Kind::RefreshTokenInvalid) {
    // The CLI may hold a newer refresh token than ours: one retry with it.
    const auto live = CO_TRY(co_await check_workspace_matches_disk(account_id));
    if (!live || live->state.refresh_token == used) co_return fail(error(Kind::RefreshTokenInvalid));
    const auto outcome = CO_TRY(co_await update_account_tokens(
        account_id, live->state.refresh_token, live->state.id_token, live->state.last_refresh, true));
    if (outcome != CodexTokenUpdate::Updated) co_return fail(error(Kind::RefreshTokenInvalid));
    used = live->state.refresh_token;
    answer = co_await refresh_tokens(used);
  }
  if (!answer) co_return fail(std::move(answer).error());
  const std::int64_t refreshed_at = now_unix_millis();

  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  CodexAccountData& account = found->second;
  if (account.refresh_token != used)
    co_return fail(error(Kind::TokenFetchFailed, "账号凭据已更新，已丢弃旧刷新响应"));
  bool changed = false;
  const auto identity = codex_token_identity(*answer);
  if (identity.chatgpt_account_id && account.chatgpt_account_id &&
      *account.chatgpt_account_id != *identity.chatgpt_account_id) {
    account.chatgpt_account_id = identity.chatgpt_account_id;
    changed = true;
  }
  if (const auto rotated = non_blank(answer->refresh_token); rotated && *rotated != account.refresh_token) {
    // Noted with the renewed one, before the login in the tool's file is written: a start after a kill
    // between knows the login it finds holding this token for one left behind.
    account.spent_refresh_token = account.refresh_token;
    account.refresh_token = *rotated;
    changed = true;
  }
  if (const auto id_token = non_blank(answer->id_token); id_token && account.id_token != id_token) {
    account.id_token = id_token;
    changed = true;
  }
  if (account.token_updated_at_ms != refreshed_at) {
    account.token_updated_at_ms = refreshed_at;
    changed = true;
  }
  const std::string refresh_token = account.refresh_token;
  const std::optional<std::string> id_token = account.id_token;
  const std::optional<std::string> workspace = account.chatgpt_account_id;

  // A failed save is reported only after the live file has the rotated token: the spent one is useless to
  // the Codex CLI, and our memory keeps the new one for the next save.
  CodexResult<> saved;
  if (changed) saved = co_await save();
  if (!workspace) co_return fail(error(Kind::Parse, "无法从刷新后的 token 中提取 chatgpt_account_id"));
  const std::int64_t expires_at = codex_token_expires_at_ms(answer->expires_in);
  const Json live_auth = build_codex_oauth_auth_json(
      *workspace, answer->access_token, id_token ? std::optional<std::string_view>(*id_token) : std::nullopt,
      refresh_token, last_refresh_text(refreshed_at));
  // The refresh writes the tool's file on a worker, unasked whether the proxy or a command asked: laid over
  // the file as it is then, so that what Codex or the user wrote there since the check above stays.
  auto written = co_await run_blocking([&] {
    return WritePlan::laid_over().run(
        [&](Files& files) { return renew_live_login(files, account_id, used, live_auth); });
  });
  if (!written) {
    log::warn("[CodexOAuth] 同步刷新后的 Codex live auth 失败（account={}）: {}", account_id,
              written.error().text());
    // The command that asked for the token goes on with it, and says that the tool's file lacks it.
    undone.name(warning(Told::CodexLiveAuthNotRenewed, {}, written.error()));
  }
  if (!saved) co_return fail(std::move(saved).error());
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  access_tokens_[account_id] = CodexAccessToken{answer->access_token, expires_at, refreshed_at};
  co_return answer->access_token;
}

void CodexOAuthManager::settle_cut_refreshes() {
  WritePlan::laid_over().run([&](Files& files) {
    for (const auto& [id, account] : accounts_) {
      if (!account.spent_refresh_token || *account.spent_refresh_token == account.refresh_token) continue;
      // The renewed tokens alone, set only in a login that still holds the spent one: the file's access
      // token and every other member stay, and a login renewed or replaced since is left as it is.
      JsonObject tokens{{"refresh_token", account.refresh_token}};
      if (account.id_token) tokens["id_token"] = *account.id_token;
      const Json renewed(JsonObject{{"tokens", std::move(tokens)},
                                    {"last_refresh", last_refresh_text(account.token_updated_at_ms)}});
      const auto written = renew_live_login(files, id, *account.spent_refresh_token, renewed);
      if (!written) {
        log::warn("[CodexOAuth] 补写中断的 live auth 刷新失败（account={}）: {}", id, written.error().text());
      } else if (*written) {
        log::info("已把账号 {} 中断的刷新补写进 live auth", id);
      }
    }
  });
}

Task<CodexResult<std::string>> CodexOAuthManager::get_valid_access_token(std::string account_id,
                                                                         LeftUndone& undone) {
  const auto gate = co_await operation_gate_.lock_shared();
  CO_TRY(require_account_identity(account_id));
  if (const auto cached = access_tokens_.find(account_id);
      cached != access_tokens_.end() && !codex_token_expiring(cached->second)) {
    co_return cached->second.access_token;
  }
  log::info("[CodexOAuth] 账号 {} 的 access_token 需要刷新", account_id);
  const auto lock = account_locks_.of(account_id);
  const auto held = co_await lock->lock();
  co_return co_await sync_codex_live_auth_tokens(account_id, undone);
}

}  // namespace quilvane::accounts
