#include "tools/codex/credentials.h"

#include <filesystem>

#include "base/time.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane::tools::codex {

namespace {

struct CodexTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;

  static constexpr auto fields = record("CodexTokens", optional("access_token", &CodexTokens::access_token),
                                        optional("account_id", &CodexTokens::account_id));
};

struct CodexAuthJson {
  std::optional<std::string> auth_mode;
  std::optional<CodexTokens> tokens;
  std::optional<std::string> last_refresh;

  static constexpr auto fields = record("CodexAuthJson", optional("auth_mode", &CodexAuthJson::auth_mode),
                                        optional("tokens", &CodexAuthJson::tokens),
                                        optional("last_refresh", &CodexAuthJson::last_refresh));
};

constexpr std::int64_t kStaleAfterSeconds = 8 * 24 * 3600;

}  // namespace

bool codex_token_is_stale(std::string_view last_refresh) {
  const auto refreshed = parse_rfc3339(last_refresh);
  if (!refreshed) return false;
  return now_unix_seconds() - to_unix_seconds(*refreshed) > kStaleAfterSeconds;
}

ToolCredentials read_codex_subscription_credentials() {
  const Path path = get_codex_auth_path();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  const auto text = read_text_file(path);
  if (!text)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to read Codex auth file: " + text.error().text());
  const auto auth = from_json_text<CodexAuthJson>(*text);
  if (!auth)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to parse Codex auth JSON: " + auth.error());
  if (auth->auth_mode != "chatgpt")
    return credential_problem(CredentialStatus::NotFound, "Codex not using OAuth mode");
  if (!auth->tokens) return credential_problem(CredentialStatus::ParseError, "No tokens in Codex auth");
  if (!auth->tokens->access_token || auth->tokens->access_token->empty())
    return credential_problem(CredentialStatus::ParseError, "access_token is empty or missing");
  ToolCredentials found{.access_token = auth->tokens->access_token,
                        .status = CredentialStatus::Valid,
                        .account_id = auth->tokens->account_id};
  if (auth->last_refresh && codex_token_is_stale(*auth->last_refresh)) {
    found.status = CredentialStatus::Expired;
    found.message = "Codex token may be stale (>8 days since last refresh)";
  }
  return found;
}

}  // namespace quilvane::tools::codex
