#include "accounts/codex_oauth.h"

#include "base/crypto.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"

namespace quilvane::accounts {

namespace {

using Kind = CodexOAuthError::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kUserAgent = "quilvane-codex-oauth";

CodexOAuthError error(Kind kind, std::string detail = {}) { return CodexOAuthError{kind, std::move(detail)}; }

struct CodexOAuthStore {
  std::uint32_t version = 0;
  std::map<std::string, CodexAccountData> accounts;
  std::optional<std::string> default_account_id;

  using Self = CodexOAuthStore;
  static constexpr auto fields =
      record("CodexOAuthStore", defaulted("version", &Self::version), defaulted("accounts", &Self::accounts),
             defaulted("default_account_id", &Self::default_account_id).omit_none());
};

struct DeviceCodeResponse {
  std::string device_auth_id;
  std::string user_code;
  std::optional<Json> interval;
  std::optional<std::uint64_t> expires_in;

  using Self = DeviceCodeResponse;
  static constexpr auto fields =
      record("DeviceCodeResponse", required("device_auth_id", &Self::device_auth_id),
             required("user_code", &Self::user_code), defaulted("interval", &Self::interval),
             defaulted("expires_in", &Self::expires_in));
};

struct DevicePollSuccess {
  std::string authorization_code;
  std::string code_verifier;

  using Self = DevicePollSuccess;
  static constexpr auto fields =
      record("DevicePollSuccess", required("authorization_code", &Self::authorization_code),
             required("code_verifier", &Self::code_verifier));
};

std::string auth_url(std::string_view path) {
  return fmt::format("https://{}{}", vendor_hosts::oauth_vendors().openai_auth_host, path);
}

net::HttpRequest auth_request(std::string_view path, std::string content_type, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = auth_url(path);
  request.timeout = 30s;
  request.headers = {{"Content-Type", std::move(content_type)}, {"User-Agent", std::string(kUserAgent)}};
  request.body = std::move(body);
  return request;
}

Task<CodexResult<net::HttpResponse>> send(net::HttpRequest request) {
  auto response = co_await net::get_global_http_client().send(std::move(request));
  if (!response) {
    auto failed = error(Kind::Network, response.error().text);
    failed.told = response.error().told();
    co_return fail(std::move(failed));
  }
  co_return std::move(*response);
}

template <class T>
Task<CodexResult<T>> decode_body(net::HttpResponse& response) {
  auto body = co_await body_text(response);
  if (!body) co_return fail(error(Kind::Parse, body.error().text));
  auto decoded = from_json_text<T>(*body);
  if (!decoded) co_return fail(error(Kind::Parse, decoded.error()));
  co_return std::move(*decoded);
}

bool success(const net::HttpResponse& response) { return response.status >= 200 && response.status < 300; }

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

std::string workspace_of(const CodexAccountData& account) {
  return account.chatgpt_account_id.value_or(account.account_id);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

/// RFC 3339 in UTC with nine fractional digits, as the Codex CLI writes it.
std::string last_refresh_text(std::int64_t unix_ms) {
  const Timestamp time = from_unix_millis(unix_ms);
  return fmt::format("{}.{:09}Z", format_utc_time(time, "%Y-%m-%dT%H:%M:%S"),
                     (((unix_ms % 1000) + 1000) % 1000) * 1'000'000);
}

}  // namespace

std::string CodexOAuthError::text() const {
  switch (kind) {
    case Kind::AuthorizationPending: return "等待用户授权中";
    case Kind::AccessDenied: return "用户拒绝授权";
    case Kind::ExpiredToken: return "Device Code 已过期";
    case Kind::TokenFetchFailed: return fmt::format("OAuth Token 获取失败: {}", detail);
    case Kind::DuplicateAccount: return "codex_oauth_duplicate_account";
    case Kind::RefreshTokenInvalid: return "Refresh Token 失效或已过期";
    case Kind::Network: return fmt::format("网络错误: {}", detail);
    case Kind::Parse: return fmt::format("解析错误: {}", detail);
    case Kind::Io: return fmt::format("IO 错误: {}", detail);
    case Kind::AccountNotFound: return fmt::format("账号不存在: {}", detail);
  }
  return detail;
}

bool codex_token_expiring(const CodexAccessToken& token) {
  return saturating_sub(token.expires_at_ms, now_unix_millis()) < 60'000;
}

std::int64_t codex_token_expires_at_ms(std::optional<std::uint64_t> expires_in) {
  return millis_after(now_unix_millis(), expires_in ? saturating_cast<std::int64_t>(*expires_in) : 3600);
}

GitHubAccountSummary to_codex_account_summary(const CodexAccountData& account) {
  GitHubAccountSummary summary;
  summary.id = account.account_id;
  summary.login = account.email
                      ? *account.email
                      : fmt::format("ChatGPT ({})", account.chatgpt_account_id.value_or(account.account_id));
  summary.authenticated_at = account.authenticated_at;
  summary.github_domain = vendor_hosts::oauth_vendors().github_domain;
  summary.reauth_required =
      !account.id_token || !codex_account_key_from_id_token(*account.id_token) || !account.chatgpt_account_id;
  return summary;
}

// ---- Store

std::unique_ptr<CodexOAuthManager> CodexOAuthManager::load(const Path& config_dir) {
  std::unique_ptr<CodexOAuthManager> manager(new CodexOAuthManager(config_dir / "codex_oauth_auth.json"));
  manager->store_.load([&](std::string_view text) -> Result<void, std::string> {
    auto store = from_json_text<CodexOAuthStore>(text);
    if (!store) return fail(fmt::format("解析错误: {}", store.error()));
    manager->accounts_ = std::move(store->accounts);
    log::info("[CodexOAuth] 从磁盘加载 {} 个账号", manager->accounts_.size());
    manager->default_account_id_ = store->default_account_id;
    if (!manager->default_account_id_) manager->default_account_id_ = pick_newest_account(manager->accounts_);
    return {};
  });
  return manager;
}

std::optional<std::string> CodexOAuthManager::default_account_id() const {
  if (default_account_id_ && accounts_.contains(*default_account_id_)) return default_account_id_;
  return pick_newest_account(accounts_);
}

CodexOAuthStatus CodexOAuthManager::status() const {
  CodexOAuthStatus status;
  status.default_account_id = default_account_id();
  for (const auto& [id, account] : accounts_) status.accounts.push_back(to_codex_account_summary(account));
  sort_account_summaries(status.accounts, status.default_account_id);
  if (status.default_account_id) status.username = accounts_.at(*status.default_account_id).email;
  if (!status.username && !status.accounts.empty()) status.username = status.accounts.front().login;
  status.authenticated = !status.accounts.empty();
  return status;
}

Task<CodexResult<>> CodexOAuthManager::write_store(std::map<std::string, CodexAccountData> accounts,
                                                   std::optional<std::string> default_id) {
  const std::size_t count = accounts.size();
  const std::string bytes = write_json_pretty(to_json(CodexOAuthStore{2, std::move(accounts), default_id}));
  auto written = co_await run_blocking([&] { return store_.save(bytes); });
  if (!written) co_return fail(error(Kind::Io, written.error().text()));
  log::info("[CodexOAuth] 保存到磁盘成功（{} 个账号）", count);
  co_return CodexResult<>();
}

Task<CodexResult<>> CodexOAuthManager::save() {
  const auto held = co_await save_lock_.lock();
  co_return co_await write_store(accounts_, default_account_id());
}

CodexResult<> CodexOAuthManager::require_account_identity(const std::string& account_id) const {
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) return fail(error(Kind::AccountNotFound, account_id));
  const auto& account = found->second;
  if (account.id_token && codex_account_key_from_id_token(*account.id_token) && account.chatgpt_account_id) {
    return {};
  }
  return fail(
      error(Kind::Parse,
            fmt::format("账号 {} 缺少 id_token 中可证明的用户身份或 workspace，请重新认证", account_id)));
}

CodexResult<std::string> CodexOAuthManager::chatgpt_account_id(const std::string& account_id) const {
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) return fail(error(Kind::AccountNotFound, account_id));
  if (!found->second.chatgpt_account_id)
    return fail(error(Kind::Parse, "账号缺少 chatgpt_account_id，请重新认证"));
  return *found->second.chatgpt_account_id;
}

// ---- Refresh

Task<CodexResult<OAuthTokenResponse>> CodexOAuthManager::refresh_tokens(std::string refresh_token) {
  const std::string client_id = vendor_hosts::oauth_vendors().codex_client_id;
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
    return read_codex_managed_live_credentials(
        account_id, id_token ? std::optional<std::string_view>(*id_token) : std::nullopt);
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

Task<CodexResult<std::string>> CodexOAuthManager::sync_codex_live_auth_tokens(std::string account_id) {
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
  auto written =
      co_await run_blocking([&] { return write_codex_managed_oauth_live_auth(account_id, used, live_auth); });
  if (!written) {
    log::warn("[CodexOAuth] 同步刷新后的 Codex live auth 失败（account={}）: {}", account_id,
              written.error().text());
    // The command that asked for the token goes on with it, and says that the tool's file lacks it.
    name_left_undone(warning(Told::CodexLiveAuthNotRenewed, {}, written.error()));
  }
  if (!saved) co_return fail(std::move(saved).error());
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  access_tokens_[account_id] = CodexAccessToken{answer->access_token, expires_at, refreshed_at};
  co_return answer->access_token;
}

Task<CodexResult<std::string>> CodexOAuthManager::get_valid_access_token(std::string account_id) {
  const auto gate = co_await operation_gate_.lock_shared();
  CO_TRY(require_account_identity(account_id));
  if (const auto cached = access_tokens_.find(account_id);
      cached != access_tokens_.end() && !codex_token_expiring(cached->second)) {
    co_return cached->second.access_token;
  }
  log::info("[CodexOAuth] 账号 {} 的 access_token 需要刷新", account_id);
  const auto lock = account_locks_.of(account_id);
  const auto held = co_await lock->lock();
  co_return co_await sync_codex_live_auth_tokens(account_id);
}

// ---- Sign-in

Task<CodexResult<DeviceCodeAnswer>> CodexOAuthManager::start_device_login(std::optional<std::string> target) {
  log::info("[CodexOAuth] 启动 Device Code 流程");
  const std::uint64_t epoch = login_epoch_;
  std::optional<std::string> target_id;
  std::optional<std::uint64_t> generation;
  if (target && !trim(*target).empty()) {
    target_id = std::string(trim(*target));
    if (!accounts_.contains(*target_id)) co_return fail(error(Kind::AccountNotFound, *target_id));
    generation = ++reauth_sequence_;
    auto& stored = reauth_generations_[*target_id];
    stored = std::max(stored, *generation);
  }
  const std::string client_id = vendor_hosts::oauth_vendors().codex_client_id;
  auto response = CO_TRY(co_await send(auth_request("/api/accounts/deviceauth/usercode", "application/json",
                                                    write_json(JsonObject{{"client_id", client_id}}))));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(
        error(Kind::Network, fmt::format("Device Code 请求失败: {} - {}", status_text(response), body)));
  }
  const auto answer = CO_TRY(co_await decode_body<DeviceCodeResponse>(response));
  const std::uint64_t interval = parse_device_poll_interval(answer.interval ? &*answer.interval : nullptr);
  const std::uint64_t lifetime = answer.expires_in.value_or(900);
  const std::int64_t expires_at_ms = millis_after(now_unix_millis(), saturating_cast<std::int64_t>(lifetime));
  if (login_epoch_ != epoch) co_return fail(error(Kind::ExpiredToken));
  const std::int64_t now_ms = now_unix_millis();
  std::erase_if(pending_logins_, [&](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
  pending_logins_[answer.device_auth_id] =
      CodexPendingLogin{answer.user_code, expires_at_ms, target_id, generation};
  log::info("[CodexOAuth] 获取 Device Code 成功，user_code: {}", answer.user_code);
  co_return DeviceCodeAnswer{answer.device_auth_id, answer.user_code, auth_url("/codex/device"), lifetime,
                             interval};
}

Task<CodexResult<GitHubAccountSummary>> CodexOAuthManager::poll_device_login(std::string device_code,
                                                                             AppSwitchLocks& locks) {
  const auto entry = pending_logins_.find(device_code);
  if (entry == pending_logins_.end()) {
    co_return fail(error(Kind::TokenFetchFailed, "未找到对应的 user_code，请重新启动登录流程"));
  }
  const CodexPendingLogin pending = entry->second;
  if (pending.expires_at_ms <= now_unix_millis()) {
    pending_logins_.erase(device_code);
    co_return fail(error(Kind::ExpiredToken));
  }
  log::debug("[CodexOAuth] 轮询 Device Code");
  auto response = CO_TRY(co_await send(auth_request(
      "/api/accounts/deviceauth/token", "application/json",
      write_json(JsonObject{{"device_auth_id", device_code}, {"user_code", pending.user_code}}))));
  if (response.status == 403 || response.status == 404) co_return fail(error(Kind::AuthorizationPending));
  if (response.status == 410) co_return fail(error(Kind::ExpiredToken));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(error(Kind::TokenFetchFailed, fmt::format("{} - {}", status_text(response), body)));
  }
  const auto approved = CO_TRY(co_await decode_body<DevicePollSuccess>(response));
  log::info("[CodexOAuth] 用户已授权，正在换取 OAuth Token");

  const auto vendors = vendor_hosts::oauth_vendors();
  auto exchanged =
      CO_TRY(co_await send(auth_request("/oauth/token", "application/x-www-form-urlencoded",
                                        form_body({{"grant_type", "authorization_code"},
                                                   {"code", approved.authorization_code},
                                                   {"redirect_uri", auth_url("/deviceauth/callback")},
                                                   {"client_id", vendors.codex_client_id},
                                                   {"code_verifier", approved.code_verifier}}))));
  if (!success(exchanged)) {
    const std::string body = co_await body_text_or_empty(exchanged);
    co_return fail(
        error(Kind::TokenFetchFailed, fmt::format("Token 交换失败: {} - {}", status_text(exchanged), body)));
  }
  auto tokens = CO_TRY(co_await decode_body<OAuthTokenResponse>(exchanged));
  if (!tokens.refresh_token) co_return fail(error(Kind::TokenFetchFailed, "响应缺少 refresh_token"));
  const auto identity = codex_token_identity(tokens);
  if (!identity.chatgpt_account_id)
    co_return fail(error(Kind::Parse, "无法从 token 中提取 chatgpt_account_id"));
  tokens.id_token = non_blank(tokens.id_token);
  if (!tokens.id_token)
    co_return fail(error(Kind::TokenFetchFailed, "登录响应缺少 id_token，账号未保存，请重新登录"));
  if (!decode_jwt_subject(*tokens.id_token)) {
    co_return fail(error(Kind::TokenFetchFailed, "登录响应无法确认稳定用户身份，账号未保存，请重新登录"));
  }
  const std::int64_t obtained_at_ms = now_unix_millis();
  const auto switch_lock = co_await locks.acquire("codex");
  co_return co_await store_login(std::move(tokens), *identity.chatgpt_account_id, identity.email,
                                 obtained_at_ms, pending, device_code);
}

Task<CodexResult<GitHubAccountSummary>> CodexOAuthManager::store_login(
    OAuthTokenResponse tokens, std::string chatgpt_account_id, std::optional<std::string> email,
    std::int64_t obtained_at_ms, CodexPendingLogin pending, std::string device_code) {
  const std::int64_t expires_at = codex_token_expires_at_ms(tokens.expires_in);
  const auto gate = co_await operation_gate_.lock_shared();
  std::string account_id;
  AsyncMutex::Guard target_lock;
  if (pending.target_account_id) {
    account_id = *pending.target_account_id;
    const auto lock = account_locks_.of(account_id);
    target_lock = co_await lock->lock();
  } else {
    account_id = new_uuid();
  }
  const std::int64_t now_s = now_unix_seconds();
  const std::int64_t now_ms = now_unix_millis();
  if (pending.target_account_id) {
    const auto found = accounts_.find(account_id);
    if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
    const CodexAccountData& stored = found->second;
    if (workspace_of(stored) != chatgpt_account_id) {
      co_return fail(error(Kind::TokenFetchFailed,
                           fmt::format("重新登录的 ChatGPT workspace 与账号 {} 不一致", account_id)));
    }
    const auto stored_subject = stored.id_token ? decode_jwt_subject(*stored.id_token) : std::nullopt;
    if (stored_subject) {
      if (stored_subject != decode_jwt_subject(*tokens.id_token)) {
        co_return fail(error(Kind::TokenFetchFailed,
                             fmt::format("重新登录的 ChatGPT 用户与账号 {} 不一致", account_id)));
      }
    } else {
      const auto a = stored.email ? ascii_lower(trim(*stored.email)) : std::string();
      const auto b = email ? ascii_lower(trim(*email)) : std::string();
      if (a.empty() || b.empty() || a != b) {
        co_return fail(
            error(Kind::TokenFetchFailed,
                  fmt::format("无法确认重新登录的 ChatGPT 用户属于账号 {}，原账号保持不变", account_id)));
      }
    }
  }
  CodexAccountData account{account_id, chatgpt_account_id, email, *tokens.refresh_token,
                           now_s,      tokens.id_token,    now_ms};
  const GitHubAccountSummary summary = to_codex_account_summary(account);

  // Consume the pending sign-in: a cancelled, cleared, superseded or expired one ends here.
  const auto generation = reauth_generations_.find(account_id);
  const std::optional<std::uint64_t> newest_generation =
      generation == reauth_generations_.end() ? std::nullopt
                                              : std::optional<std::uint64_t>(generation->second);
  const auto entry = pending_logins_.find(device_code);
  const bool current = entry != pending_logins_.end() &&
                       entry->second.target_account_id == pending.target_account_id &&
                       entry->second.reauth_generation == pending.reauth_generation &&
                       entry->second.expires_at_ms > now_unix_millis() &&
                       (!pending.target_account_id || newest_generation == pending.reauth_generation);
  if (!current) co_return fail(error(Kind::ExpiredToken));
  pending_logins_.erase(entry);

  const auto saving = co_await save_lock_.lock();
  auto copy = accounts_;
  if (const auto key = codex_account_key_from_id_token(*tokens.id_token)) {
    for (const auto& [id, other] : copy) {
      if (id == account_id || workspace_of(other) != chatgpt_account_id || !other.id_token) continue;
      if (codex_account_key_from_id_token(*other.id_token) == key)
        co_return fail(error(Kind::DuplicateAccount));
    }
  }
  copy[account_id] = account;
  const std::optional<std::string> default_id = default_account_id().value_or(account_id);
  CO_TRY(co_await write_store(std::move(copy), default_id));
  accounts_[account_id] = std::move(account);
  access_tokens_[account_id] = CodexAccessToken{tokens.access_token, expires_at, obtained_at_ms};
  if (!default_account_id_) default_account_id_ = account_id;
  co_return summary;
}

// ---- Account changes

Task<CodexResult<>> CodexOAuthManager::set_default_account(std::string account_id) {
  const auto gate = co_await operation_gate_.lock_shared();
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  default_account_id_ = account_id;
  co_return co_await save();
}

Task<CodexResult<>> CodexOAuthManager::remove_account(std::string account_id) {
  log::info("[CodexOAuth] 移除账号: {}", account_id);
  const auto gate = co_await operation_gate_.lock();
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  const std::optional<std::string> id_token = found->second.id_token;
  const auto id_view = id_token ? std::optional<std::string_view>(*id_token) : std::nullopt;
  if (auto reconciled =
          co_await run_blocking([&] { return reconcile_codex_managed_oauth_marker(account_id, id_view); });
      !reconciled) {
    co_return fail(error(Kind::TokenFetchFailed, reconciled.error().text()));
  }
  if (auto cleared = co_await run_blocking(
          [&] { return clear_codex_managed_oauth_live_auth(account_id, std::nullopt); });
      !cleared) {
    co_return fail(error(Kind::Io, cleared.error().text()));
  }
  accounts_.erase(account_id);
  access_tokens_.erase(account_id);
  account_locks_.forget(account_id);
  reauth_generations_.erase(account_id);
  if (default_account_id_ == account_id) default_account_id_ = pick_newest_account(accounts_);
  co_return co_await save();
}

Task<CodexResult<>> CodexOAuthManager::clear_accounts() {
  log::info("[CodexOAuth] 清除所有认证");
  const auto gate = co_await operation_gate_.lock();
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  for (const auto& [id, account] : accounts_) pairs.emplace_back(id, account.id_token);
  for (const auto& [id, id_token] : pairs) {
    const auto id_view = id_token ? std::optional<std::string_view>(*id_token) : std::nullopt;
    if (auto reconciled =
            co_await run_blocking([&] { return reconcile_codex_managed_oauth_marker(id, id_view); });
        !reconciled) {
      co_return fail(error(Kind::TokenFetchFailed, reconciled.error().text()));
    }
  }
  for (const auto& [id, id_token] : pairs) {
    if (auto cleared =
            co_await run_blocking([&] { return clear_codex_managed_oauth_live_auth(id, std::nullopt); });
        !cleared) {
      co_return fail(error(Kind::Io, cleared.error().text()));
    }
  }
  const auto saving = co_await save_lock_.lock();
  accounts_.clear();
  access_tokens_.clear();
  default_account_id_.reset();
  account_locks_.clear();
  reauth_generations_.clear();
  ++login_epoch_;
  pending_logins_.clear();
  auto removed = co_await run_blocking([&] { return store_.remove(); });
  if (!removed) co_return fail(error(Kind::Io, removed.error().text()));
  co_return CodexResult<>();
}

}  // namespace quilvane::accounts
