// Signing in to a Codex account by a device code: the code asked for, and the account stored once the
// user's approval is exchanged for tokens, never a second copy of one workspace.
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

namespace quilvane::accounts {

using namespace chatgpt_auth;

namespace {

// The server's answer to a request for a code. Both ids must be present, while the two timing
// fields may be missing. The interval is kept as raw JSON and left to parse_device_poll_interval,
// which gets a null pointer when the field is absent.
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

}  // namespace

// Asks for a device code and records it in pending_logins_, where poll_device_login looks it up by
// device_auth_id. With a target the sign-in renews that account, which must already exist; without
// one, or with a blank one, it will add a new account.
Task<CodexResult<DeviceCodeAnswer>> CodexOAuthManager::start_device_login(std::optional<std::string> target) {
  log::info("[CodexOAuth] 启动 Device Code 流程");
  // Remembered before the first wait, because clear_accounts raises login_epoch_ and may run while
  // the requests are under way.
  const std::uint64_t epoch = login_epoch_;
  std::optional<std::string> target_id;
  std::optional<std::uint64_t> generation;
  if (target && !trim(*target).empty()) {
    target_id = std::string(trim(*target));
    if (!accounts_.contains(*target_id)) co_return fail(error(Kind::AccountNotFound, *target_id));
    // Each renewal gets a higher number and the account remembers the highest. If two renewals of
    // one account get 1 and 2, the account holds 2, and store_login refuses the one that carries
    // 1.
    generation = ++reauth_sequence_;
    auto& stored = reauth_generations_[*target_id];
    stored = std::max(stored, *generation);
  }
  const std::string client_id = oauth_client_id();
  auto response = CO_TRY(co_await send(auth_request("/api/accounts/deviceauth/usercode", "application/json",
                                                    write_json(JsonObject{{"client_id", client_id}}))));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(
        error(Kind::Network, fmt::format("Device Code 请求失败: {} - {}", status_text(response), body)));
  }
  const auto answer = CO_TRY(co_await decode_body<DeviceCodeResponse>(response));
  const std::uint64_t interval = parse_device_poll_interval(answer.interval ? &*answer.interval : nullptr);
  // The lifetime is in seconds, and an answer without one counts as 900. The same figure goes back
  // to the caller, so the caller and the pending entry work from one value.
  const std::uint64_t lifetime = answer.expires_in.value_or(900);
  const std::int64_t expires_at_ms = millis_after(now_unix_millis(), saturating_cast<std::int64_t>(lifetime));
  // All accounts were cleared while the code was being fetched. Recording it now would let a
  // sign-in begun before the clearing bring an account back.
  if (login_epoch_ != epoch) co_return fail(error(Kind::ExpiredToken));
  const std::int64_t now_ms = now_unix_millis();
  // Expired entries are swept here, since one that is never polled again would otherwise stay
  // until the accounts are cleared.
  std::erase_if(pending_logins_, [&](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
  pending_logins_[answer.device_auth_id] =
      CodexPendingLogin{answer.user_code, expires_at_ms, target_id, generation};
  log::info("[CodexOAuth] 获取 Device Code 成功，user_code: {}", answer.user_code);
  co_return DeviceCodeAnswer{answer.device_auth_id, answer.user_code, auth_url("/codex/device"), lifetime,
                             interval};
}

// Turns an approved sign-in into a stored account, writing the disk first and memory second. The
// caller must have made sure that the tokens hold both a refresh_token and an id_token, as both
// are dereferenced here without a check.
Task<CodexResult<GitHubAccountSummary>> CodexOAuthManager::store_login(
    OAuthTokenResponse tokens, std::string chatgpt_account_id, std::optional<std::string> email,
    std::int64_t obtained_at_ms, CodexPendingLogin pending, std::string device_code) {
  const std::int64_t expires_at = codex_token_expires_at_ms(tokens.expires_in);
  // Shared with other sign-ins and default changes, but remove_account and clear_accounts take the
  // gate exclusively, so no account vanishes between the checks below and the write.
  const auto gate = co_await operation_gate_.lock_shared();
  std::string account_id;
  // Declared outside the branch so that the target's lock is held until the function returns.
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
  // A renewal overwrites the stored credentials, so it must come from the same workspace and the
  // same user. Otherwise the tokens of one user would land in the account of another.
  if (pending.target_account_id) {
    const auto found = accounts_.find(account_id);
    if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
    const CodexAccountData& stored = found->second;
    if (workspace_of(stored) != chatgpt_account_id) {
      co_return fail(error(Kind::TokenFetchFailed,
                           fmt::format("重新登录的 ChatGPT workspace 与账号 {} 不一致", account_id)));
    }
    // The token subject decides whenever the stored account has one. Email is the fallback for an
    // account whose stored id_token is missing or yields no subject.
    const auto stored_subject = stored.id_token ? decode_jwt_subject(*stored.id_token) : std::nullopt;
    if (stored_subject) {
      if (stored_subject != decode_jwt_subject(*tokens.id_token)) {
        co_return fail(error(Kind::TokenFetchFailed,
                             fmt::format("重新登录的 ChatGPT 用户与账号 {} 不一致", account_id)));
      }
    } else {
      const auto a = stored.email ? ascii_lower(trim(*stored.email)) : std::string();
      const auto b = email ? ascii_lower(trim(*email)) : std::string();
      // Case and surrounding spaces are ignored, but two missing emails do not count as a match:
      // with nothing to compare, the stored account stays as it is.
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
  // Looked up afresh, because `pending` is a copy taken before the network calls and the entry may
  // have changed or gone since.
  const auto entry = pending_logins_.find(device_code);
  const bool current = entry != pending_logins_.end() &&
                       entry->second.target_account_id == pending.target_account_id &&
                       entry->second.reauth_generation == pending.reauth_generation &&
                       entry->second.expires_at_ms > now_unix_millis() &&
                       (!pending.target_account_id || newest_generation == pending.reauth_generation);
  if (!current) co_return fail(error(Kind::ExpiredToken));
  // No wait lies between the check and this erase, so two polls of one code cannot both pass. A
  // failure further down therefore needs a new sign-in.
  pending_logins_.erase(entry);

  // Held over the copy, the write and the update of memory, so that no other save can write a list
  // without this account in between.
  const auto saving = co_await save_lock_.lock();
  // The change is made to a copy, which leaves accounts_ untouched if a duplicate turns up or the
  // write fails.
  auto copy = accounts_;
  if (const auto key = codex_account_key_from_id_token(*tokens.id_token)) {
    for (const auto& [id, other] : copy) {
      // The account's own entry is skipped, or each renewal would collide with itself. Another
      // entry is a duplicate only if both the workspace and the key from its id_token agree, so
      // one user may hold accounts in several workspaces.
      if (id == account_id || workspace_of(other) != chatgpt_account_id || !other.id_token) continue;
      if (codex_account_key_from_id_token(*other.id_token) == key)
        co_return fail(error(Kind::DuplicateAccount));
    }
  }
  copy[account_id] = account;
  // The new account becomes the default only when there is no other to choose.
  const std::optional<std::string> default_id = default_account_id().value_or(account_id);
  CO_TRY(co_await write_store(std::move(copy), default_id));
  accounts_[account_id] = std::move(account);
  // The access token is kept in memory only; the refresh token is what goes to disk.
  access_tokens_[account_id] = CodexAccessToken{tokens.access_token, expires_at, obtained_at_ms};
  if (!default_account_id_) default_account_id_ = account_id;
  co_return summary;
}

}  // namespace quilvane::accounts
