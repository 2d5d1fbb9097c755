// What reading a coding tool's own sign-in file gives: the access token and how far it can be trusted.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace quilvane::tools {

enum class CredentialStatus { Valid, Expired, NotFound, ParseError };
constexpr auto enum_names(CredentialStatus) {
  return std::to_array<EnumName<CredentialStatus>>({{CredentialStatus::Valid, "valid"},
                                                    {CredentialStatus::Expired, "expired"},
                                                    {CredentialStatus::NotFound, "not_found"},
                                                    {CredentialStatus::ParseError, "parse_error"}});
}

/// `Valid` and `Expired` always come with a non-empty access token.
struct ToolCredentials {
  std::optional<std::string> access_token;
  CredentialStatus status = CredentialStatus::NotFound;
  std::optional<std::string> message;
  /// Codex: the ChatGPT account id.
  std::optional<std::string> account_id;
  /// Gemini CLI: the refresh token.
  std::optional<std::string> refresh_token;
};

inline ToolCredentials credential_problem(CredentialStatus status, std::string message) {
  return {.status = status, .message = std::move(message)};
}

/// An expiry written as RFC 3339 or, without a zone, as UTC ("2020-01-01T00:00:00"): the Unix second.
std::optional<std::int64_t> parse_expiry_seconds(std::string_view text);

}  // namespace quilvane::tools
