// The token answer that ChatGPT and xAI sign-ins and refreshes share, and the claims read from its tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"

namespace quilvane::accounts {

struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> expires_in;

  using Self = OAuthTokenResponse;
  static constexpr auto fields =
      record("OAuthTokenResponse", required("access_token", &Self::access_token),
             optional("refresh_token", &Self::refresh_token), optional("id_token", &Self::id_token),
             optional("expires_in", &Self::expires_in));
};

struct IdTokenClaims {
  std::optional<std::string> email;
  std::optional<std::string> chatgpt_account_id;
  /// `chatgpt_account_id` of the namespaced auth claim.
  std::optional<std::string> auth_chatgpt_account_id;
};

/// The claims of a three-part token; the signature is not checked, as the claims only tell accounts apart.
std::optional<IdTokenClaims> decode_token_claims(std::string_view token);

struct CodexTokenIdentity {
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> email;
};

/// From the id token, else from the access token (whose e-mail counts only when the id token had none).
CodexTokenIdentity codex_token_identity(const OAuthTokenResponse& tokens);

/// The interval to show, from a device-code answer's `interval`: at least 1 second, plus a margin of 3.
std::uint64_t parse_device_poll_interval(const Json* interval);

}  // namespace quilvane::accounts
