#include "tools/claude/credentials.h"

#include <filesystem>

#include "base/time.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane::tools::claude {

namespace {

struct ClaudeOAuthEntry {
  std::optional<std::string> access_token;
  std::optional<Json> expires_at;

  static constexpr auto fields =
      record("ClaudeOAuthEntry", optional("accessToken", &ClaudeOAuthEntry::access_token),
             optional("expiresAt", &ClaudeOAuthEntry::expires_at));
};

/// The key older Claude Code versions kept the entry under.
constexpr std::string_view kOlderEntryKey = "claude.ai_oauth";

}  // namespace

bool claude_oauth_entry_expired(const Json& expires_at) {
  std::optional<std::int64_t> seconds;
  if (expires_at.is_int64() || expires_at.is_uint64()) {
    const std::int64_t value = expires_at.is_int64() ? expires_at.get_int64()
                               : expires_at.get_uint64() > INT64_MAX
                                   ? INT64_MAX
                                   : static_cast<std::int64_t>(expires_at.get_uint64());
    if (value < 0) return false;
    seconds = value <= 1'000'000'000'000 ? value : value / 1000;
  } else if (expires_at.is_string()) {
    seconds = parse_expiry_seconds(std::string_view(expires_at.get_string()));
  }
  return seconds && *seconds < now_unix_seconds();
}

ToolCredentials read_claude_oauth_credentials() {
  const Path path = get_claude_config_dir() / ".credentials.json";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  const auto text = read_text_file(path);
  if (!text)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to read credentials file: " + text.error().text());
  const auto root = parse_json(*text);
  if (!root)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to parse credentials JSON: " + root.error());
  const JsonView view(*root);
  JsonView entry = view["claudeAiOauth"];
  if (!entry.exists()) entry = view[kOlderEntryKey];
  if (!view.is_object() || !entry.exists())
    return credential_problem(CredentialStatus::ParseError, "No OAuth entry found in credentials");
  const auto oauth = from_json<ClaudeOAuthEntry>(entry.copy());
  if (!oauth)
    return credential_problem(CredentialStatus::ParseError, "Failed to parse OAuth entry: " + oauth.error());
  if (!oauth->access_token || oauth->access_token->empty())
    return credential_problem(CredentialStatus::ParseError, "accessToken is empty or missing");
  ToolCredentials found{.access_token = oauth->access_token, .status = CredentialStatus::Valid};
  if (oauth->expires_at && claude_oauth_entry_expired(*oauth->expires_at)) {
    found.status = CredentialStatus::Expired;
    found.message = "OAuth token has expired";
  }
  return found;
}

}  // namespace quilvane::tools::claude
