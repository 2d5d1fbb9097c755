// A managed login: Codex's `auth.json` written from a ChatGPT account that this program signed in and stores.
// A marker file in our own configuration directory records which account and which user the file was written
// for, so that it is never overwritten, refreshed or deleted once Codex or the user has replaced it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "platform/write_plan.h"

namespace quilvane {

inline constexpr std::string_view kCodexManagedMarkerFile = "codex_managed_oauth_live_auth.json";

struct CodexManagedOAuthLiveAuthMarker {
  std::uint32_t version = 3;  ///< 1 and 2 are older markers, only ever reconciled.
  std::string account_id;     ///< Our stored account.
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> user_identity;  ///< "sub:" and the ID token's subject.

  using Self = CodexManagedOAuthLiveAuthMarker;
  static constexpr auto fields =
      record("CodexManagedOAuthLiveAuthMarker", required("version", &Self::version),
             required("account_id", &Self::account_id),
             defaulted("chatgpt_account_id", &Self::chatgpt_account_id).omit_none(),
             defaulted("user_identity", &Self::user_identity).omit_none());
};

struct CodexLiveRefreshState {
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> last_refresh;  ///< Unix milliseconds.
};

struct CodexManagedLiveCredentials {
  CodexLiveRefreshState state;
  std::string chatgpt_account_id;
};

Json build_codex_oauth_auth_json(std::string_view account_id, std::string_view access_token,
                                 std::optional<std::string_view> id_token, std::string_view refresh_token,
                                 std::string_view last_refresh);
/// The `sub` claim of a three-part token with an `alg` header; the signature is not checked, as the subject
/// only tells logins apart.
std::optional<std::string> decode_jwt_subject(std::string_view token);
std::optional<std::string> codex_account_key_from_id_token(std::string_view id_token);
std::optional<std::string> codex_auth_identity_key(const Json& auth);
/// The ChatGPT account of an `auth.json` that has exactly the shape we write.
std::optional<std::string> codex_managed_auth_account(const Json& auth);
bool codex_auth_has_account_credentials(const Json& auth);
/// `last_refresh` as Unix milliseconds.
std::optional<std::int64_t> codex_auth_last_refresh(const Json& auth);

Path get_codex_managed_oauth_marker_path();
Result<> write_codex_managed_oauth_marker(Files& files, const Json& auth, std::string_view account_id);
/// Reads the marker file itself; never fails.
bool is_codex_managed_oauth_auth(Files& files, const Json& auth, std::string_view account_id);
/// Whether a marker matches this login, for callers that hold the marker's text already.
bool codex_marker_matches(const CodexManagedOAuthLiveAuthMarker& marker, const Json& auth,
                          std::string_view account_id);

/// Fails unless the live file is still the account's managed login with the expected refresh token.
Result<> verify_codex_managed_live_auth(Files& files, std::string_view account_id,
                                        std::optional<std::string_view> expected_refresh_token);
/// Renews the account's login in the live file: `new_auth`'s tokens and `last_refresh` are set in the file as
/// it is, and every other key stays. Only while the file is the account's managed login with the expected
/// refresh token; true when the file was rewritten.
Result<bool> write_codex_managed_oauth_live_auth(Files& files, std::string_view account_id,
                                                 std::string_view expected_refresh_token,
                                                 const Json& new_auth);
Result<> clear_codex_managed_oauth_live_auth(Files& files, std::string_view account_id,
                                             std::optional<std::string_view> expected_refresh_token);
Result<> reconcile_codex_managed_oauth_marker(Files& files, std::string_view account_id,
                                              std::optional<std::string_view> id_token);
Result<> reconcile_legacy_managed_marker(Files& files, const Json& auth, std::string_view account_id,
                                         std::optional<std::string_view> id_token);
std::optional<CodexLiveRefreshState> read_codex_live_refresh_state(Files& files, std::string_view account_id);
Result<std::optional<CodexManagedLiveCredentials>> read_codex_managed_live_credentials(
    Files& files, std::string_view account_id, std::optional<std::string_view> id_token);
Result<bool> codex_live_access_token_matches(Files& files, std::string_view account_id,
                                             std::string_view access_token);

}  // namespace quilvane
