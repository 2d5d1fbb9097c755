/*
 * Keeps the ChatGPT accounts used for Codex: loads them from a JSON file, reports their state,
 * finishes device sign-ins, and changes or removes accounts. The maps in memory are what the
 * methods read, and write_store carries them to disk as a whole. A sign-in must already be in
 * pending_logins_ when poll_device_login is called; that method trades the approval for tokens and
 * hands them to store_login. Changes to accounts take operation_gate_ before save_lock_, shared
 * for a sign-in or a new default and exclusive for a removal or a clearing, which thus wait for
 * the others to end.
 */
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
#include "platform/thread_files.h"

namespace quilvane::accounts {

using namespace chatgpt_auth;

namespace {

// The form of the file on disk. No field is required, so a file that lacks some of them still
// loads. The version is written as 2 by write_store, and load does not look at it.
struct CodexOAuthStore {
  std::uint32_t version = 0;
  std::map<std::string, CodexAccountData> accounts;
  std::optional<std::string> default_account_id;

  using Self = CodexOAuthStore;
  static constexpr auto fields =
      record("CodexOAuthStore", defaulted("version", &Self::version), defaulted("accounts", &Self::accounts),
             defaulted("default_account_id", &Self::default_account_id).omit_none());
};

// What the server sends once the user has approved. The code_verifier comes from the server along
// with the code, so none is made or stored when the sign-in starts.
struct DevicePollSuccess {
  std::string authorization_code;
  std::string code_verifier;

  using Self = DevicePollSuccess;
  static constexpr auto fields =
      record("DevicePollSuccess", required("authorization_code", &Self::authorization_code),
             required("code_verifier", &Self::code_verifier));
};

}  // namespace

std::string chatgpt_auth::oauth_client_id() { return vendor_hosts::oauth_vendors().codex_client_id; }

// Only some kinds carry a detail worth showing. DuplicateAccount gives a fixed identifier and not
// a sentence, so its exact spelling matters to anything that compares it.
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

// Counts a token as expiring once less than a minute is left: 59,999 ms gives true, 60,000 ms
// gives false. A token already past its time gives a negative difference and so true as well.
bool codex_token_expiring(const CodexAccessToken& token) {
  return saturating_sub(token.expires_at_ms, now_unix_millis()) < 60'000;
}

// An answer without a lifetime counts as one hour. A number too large for a signed 64-bit integer
// is cut to the largest that fits and does not wrap to a negative one.
std::int64_t codex_token_expires_at_ms(std::optional<std::uint64_t> expires_in) {
  return millis_after(now_unix_millis(), expires_in ? saturating_cast<std::int64_t>(*expires_in) : 3600);
}

// The account is shown by its email, or else by its workspace id, or by our own account id when
// that is missing too.
GitHubAccountSummary to_codex_account_summary(const CodexAccountData& account) {
  GitHubAccountSummary summary;
  summary.id = account.account_id;
  summary.login = account.email
                      ? *account.email
                      : fmt::format("ChatGPT ({})", account.chatgpt_account_id.value_or(account.account_id));
  summary.authenticated_at = account.authenticated_at;
  summary.github_domain = vendor_hosts::oauth_vendors().github_domain;
  // The same three conditions as in require_account_identity; keep the two in step, or an account
  // shown as fine would be refused when used.
  summary.reauth_required =
      !account.id_token || !codex_account_key_from_id_token(*account.id_token) || !account.chatgpt_account_id;
  return summary;
}

// ---- Store

std::unique_ptr<CodexOAuthManager> CodexOAuthManager::load(const Path& config_dir) {
  std::unique_ptr<CodexOAuthManager> manager(new CodexOAuthManager(config_dir / "codex_oauth_auth.json"));
  manager->store_.load([&](std::string_view text) -> Result<void, std::string> {
    // The accounts are replaced only after the whole text has parsed, so a malformed file leaves
    // the manager empty and not half filled.
    auto store = from_json_text<CodexOAuthStore>(text);
    if (!store) return fail(fmt::format("解析错误: {}", store.error()));
    manager->accounts_ = std::move(store->accounts);
    log::info("[CodexOAuth] 从磁盘加载 {} 个账号", manager->accounts_.size());
    manager->default_account_id_ = store->default_account_id;
    // Fills in a default only when the file names none. A default that names an absent account is
    // kept as it stands, and default_account_id() passes over it.
    if (!manager->default_account_id_) manager->default_account_id_ = pick_newest_account(manager->accounts_);
    return {};
  });
  return manager;
}

// The stored choice counts only while its account exists; after that the newest account stands in,
// without the stored choice being changed.
std::optional<std::string> CodexOAuthManager::default_account_id() const {
  if (default_account_id_ && accounts_.contains(*default_account_id_)) return default_account_id_;
  return pick_newest_account(accounts_);
}

CodexOAuthStatus CodexOAuthManager::status() const {
  CodexOAuthStatus status;
  status.default_account_id = default_account_id();
  for (const auto& [id, account] : accounts_) status.accounts.push_back(to_codex_account_summary(account));
  sort_account_summaries(status.accounts, status.default_account_id);
  // The lookup with at() finds its entry because default_account_id() gives the id of an account
  // in the map. If that account has no email, the login of the first summary after sorting is used
  // instead.
  if (status.default_account_id) status.username = accounts_.at(*status.default_account_id).email;
  if (!status.username && !status.accounts.empty()) status.username = status.accounts.front().login;
  status.authenticated = !status.accounts.empty();
  return status;
}

// Writes the given accounts, not accounts_, so that store_login can save a list before adopting
// it. The caller must hold save_lock_, as save and store_login do.
Task<CodexResult<>> CodexOAuthManager::write_store(std::map<std::string, CodexAccountData> accounts,
                                                   std::optional<std::string> default_id) {
  // Counted first, because the map is moved away on the next line and the count is still needed
  // for the log.
  const std::size_t count = accounts.size();
  const std::string bytes = write_json_pretty(to_json(CodexOAuthStore{2, std::move(accounts), default_id}));
  // The lambda refers to `bytes` in this coroutine's frame, so the call has to be awaited before
  // the function goes on.
  auto written = co_await run_blocking([&] { return store_.save(bytes); });
  if (!written) co_return fail(error(Kind::Io, written.error().text()));
  log::info("[CodexOAuth] 保存到磁盘成功（{} 个账号）", count);
  co_return CodexResult<>();
}

// Saves the state as it is once the lock is held, not as it was at the call, so the last of
// several waiting saves writes the latest state. A method that already holds save_lock_ must call
// write_store instead.
Task<CodexResult<>> CodexOAuthManager::save() {
  const auto held = co_await save_lock_.lock();
  co_return co_await write_store(accounts_, default_account_id());
}

// Passes only an account whose id_token yields an account key and whose workspace is known;
// otherwise the error asks for a new sign-in.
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

// Asks less than require_account_identity: the workspace id is enough, whatever the id_token
// holds.
CodexResult<std::string> CodexOAuthManager::chatgpt_account_id(const std::string& account_id) const {
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) return fail(error(Kind::AccountNotFound, account_id));
  if (!found->second.chatgpt_account_id)
    return fail(error(Kind::Parse, "账号缺少 chatgpt_account_id，请重新认证"));
  return *found->second.chatgpt_account_id;
}

// ---- Sign-in

Task<CodexResult<GitHubAccountSummary>> CodexOAuthManager::poll_device_login(std::string device_code,
                                                                             AppSwitchLocks& locks) {
  // One poll for one device code; the caller repeats it while the answer is AuthorizationPending.
  // A code without an entry was never started here, or has been used, cleared or dropped as
  // expired.
  const auto entry = pending_logins_.find(device_code);
  if (entry == pending_logins_.end()) {
    co_return fail(error(Kind::TokenFetchFailed, "未找到对应的 user_code，请重新启动登录流程"));
  }
  // A copy, since the map may change during the waits below. store_login compares it with the
  // entry as it is by then.
  const CodexPendingLogin pending = entry->second;
  if (pending.expires_at_ms <= now_unix_millis()) {
    pending_logins_.erase(device_code);
    co_return fail(error(Kind::ExpiredToken));
  }
  log::debug("[CodexOAuth] 轮询 Device Code");
  auto response = CO_TRY(co_await send(auth_request(
      "/api/accounts/deviceauth/token", "application/json",
      write_json(JsonObject{{"device_auth_id", device_code}, {"user_code", pending.user_code}}))));
  // The server answers 403 or 404 while the user has not yet approved, so these two mean poll
  // again and leave the entry in place. They must be sorted out before the general failure below.
  if (response.status == 403 || response.status == 404) co_return fail(error(Kind::AuthorizationPending));
  if (response.status == 410) co_return fail(error(Kind::ExpiredToken));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(error(Kind::TokenFetchFailed, fmt::format("{} - {}", status_text(response), body)));
  }
  const auto approved = CO_TRY(co_await decode_body<DevicePollSuccess>(response));
  log::info("[CodexOAuth] 用户已授权，正在换取 OAuth Token");

  // The code is exchanged together with the verifier that came with it, in a form body and not in
  // JSON as in the two device requests.
  auto exchanged =
      CO_TRY(co_await send(auth_request("/oauth/token", "application/x-www-form-urlencoded",
                                        form_body({{"grant_type", "authorization_code"},
                                                   {"code", approved.authorization_code},
                                                   {"redirect_uri", auth_url("/deviceauth/callback")},
                                                   {"client_id", oauth_client_id()},
                                                   {"code_verifier", approved.code_verifier}}))));
  if (!success(exchanged)) {
    const std::string body = co_await body_text_or_empty(exchanged);
    co_return fail(
        error(Kind::TokenFetchFailed, fmt::format("Token 交换失败: {} - {}", status_text(exchanged), body)));
  }
  auto tokens = CO_TRY(co_await decode_body<OAuthTokenResponse>(exchanged));
  // From here to the subject check, the answer must prove complete before anything is stored: a
  // refresh token, a workspace id, a non-blank id_token and a readable subject. store_login relies
  // on this when it dereferences the tokens.
  if (!tokens.refresh_token) co_return fail(error(Kind::TokenFetchFailed, "响应缺少 refresh_token"));
  const auto identity = codex_token_identity(tokens);
  if (!identity.chatgpt_account_id)
    co_return fail(error(Kind::Parse, "无法从 token 中提取 chatgpt_account_id"));
  // A blank id_token becomes none, so the test below catches an empty string as well as a missing
  // field.
  tokens.id_token = non_blank(tokens.id_token);
  if (!tokens.id_token)
    co_return fail(error(Kind::TokenFetchFailed, "登录响应缺少 id_token，账号未保存，请重新登录"));
  // The subject is what a later renewal is matched against, so an account without one is not
  // stored.
  if (!decode_jwt_subject(*tokens.id_token)) {
    co_return fail(error(Kind::TokenFetchFailed, "登录响应无法确认稳定用户身份，账号未保存，请重新登录"));
  }
  // Taken before the wait for the switch lock, so that waiting does not make the tokens look newer
  // than they are.
  const std::int64_t obtained_at_ms = now_unix_millis();
  // Held until store_login has finished. It comes before operation_gate_, and other code that
  // needs both should keep this order to avoid a deadlock.
  const auto switch_lock = co_await locks.acquire("codex");
  co_return co_await store_login(std::move(tokens), *identity.chatgpt_account_id, identity.email,
                                 obtained_at_ms, pending, device_code);
}

// ---- Account changes

Task<CodexResult<>> CodexOAuthManager::set_default_account(std::string account_id) {
  const auto gate = co_await operation_gate_.lock_shared();
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  default_account_id_ = account_id;
  co_return co_await save();
}

// Puts the files in order first and drops the account second, so a failure in either file step
// returns with the account still in memory and in the store.
Task<CodexResult<>> CodexOAuthManager::remove_account(std::string account_id) {
  log::info("[CodexOAuth] 移除账号: {}", account_id);
  const auto gate = co_await operation_gate_.lock();
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  const std::optional<std::string> id_token = found->second.id_token;
  // A view into the local copy above, which has to outlive the blocking call that reads it.
  const auto id_view = id_token ? std::optional<std::string_view>(*id_token) : std::nullopt;
  if (auto reconciled = co_await run_blocking(
          [&] { return with_thread_files(reconcile_codex_managed_oauth_marker, account_id, id_view); });
      !reconciled) {
    co_return fail(error(Kind::TokenFetchFailed, reconciled.error().text()));
  }
  if (auto cleared = co_await run_blocking(
          [&] { return with_thread_files(clear_codex_managed_oauth_live_auth, account_id, std::nullopt); });
      !cleared) {
    co_return fail(error(Kind::Io, cleared.error().text()));
  }
  accounts_.erase(account_id);
  access_tokens_.erase(account_id);
  account_locks_.forget(account_id);
  // With the account and its number gone, a renewal still waiting for approval ends in store_login
  // with AccountNotFound.
  reauth_generations_.erase(account_id);
  // A default that names another account stays; only the removed one is replaced, by the newest of
  // those left.
  if (default_account_id_ == account_id) default_account_id_ = pick_newest_account(accounts_);
  co_return co_await save();
}

Task<CodexResult<>> CodexOAuthManager::clear_accounts() {
  log::info("[CodexOAuth] 清除所有认证");
  const auto gate = co_await operation_gate_.lock();
  // Ids and tokens are copied out, so the loops do not walk accounts_ across their waits.
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  for (const auto& [id, account] : accounts_) pairs.emplace_back(id, account.id_token);
  // The markers of all accounts are reconciled before the first live sign-in is cleared. If one of
  // them fails, no live sign-in has been cleared yet and memory is unchanged.
  for (const auto& [id, id_token] : pairs) {
    const auto id_view = id_token ? std::optional<std::string_view>(*id_token) : std::nullopt;
    if (auto reconciled = co_await run_blocking(
            [&] { return with_thread_files(reconcile_codex_managed_oauth_marker, id, id_view); });
        !reconciled) {
      co_return fail(error(Kind::TokenFetchFailed, reconciled.error().text()));
    }
  }
  for (const auto& [id, id_token] : pairs) {
    if (auto cleared = co_await run_blocking(
            [&] { return with_thread_files(clear_codex_managed_oauth_live_auth, id, std::nullopt); });
        !cleared) {
      co_return fail(error(Kind::Io, cleared.error().text()));
    }
  }
  // Waits for a save in progress, which could otherwise write the file again after it has been
  // removed.
  const auto saving = co_await save_lock_.lock();
  accounts_.clear();
  access_tokens_.clear();
  default_account_id_.reset();
  account_locks_.clear();
  // The numbers are dropped but reauth_sequence_ runs on, so a number given out before the
  // clearing is not given out again.
  reauth_generations_.clear();
  // Stops a start_device_login that is still waiting for its code: it finds another epoch and
  // records nothing. Sign-ins already recorded go with the next line.
  ++login_epoch_;
  pending_logins_.clear();
  // The file is removed, not rewritten with an empty list.
  auto removed = co_await run_blocking([&] { return store_.remove(); });
  if (!removed) co_return fail(error(Kind::Io, removed.error().text()));
  co_return CodexResult<>();
}

}  // namespace quilvane::accounts
