/*
 * Reads account ids and e-mails from sign-in tokens and works out the wait between device-code
 * polls. `codex_token_identity` decodes the id token first and turns to the access token only
 * while no account id is known; a token that cannot be decoded counts as having no claims. Nothing
 * is kept between calls.
 */
#include "accounts/oauth_tokens.h"

#include <charconv>

#include "accounts/oauth_common.h"
#include "model/vendor_hosts.h"

namespace quilvane::accounts {

namespace {

std::optional<std::string> string_member(JsonView value, std::string_view key) {
  const auto text = value[key].string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::optional<IdTokenClaims> decode_token_claims(std::string_view token) {
  const auto payload = decode_jwt_payload(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  const JsonView claims(*payload);
  // The namespaced claim's name is built from the configured origin, so a changed origin also
  // changes which claim is looked up.
  const std::string auth_claim = vendor_hosts::oauth_vendors().openai_api_origin + "/auth";
  return IdTokenClaims{string_member(claims, "email"), string_member(claims, "chatgpt_account_id"),
                       string_member(claims[auth_claim], "chatgpt_account_id")};
}

CodexTokenIdentity codex_token_identity(const OAuthTokenResponse& tokens) {
  CodexTokenIdentity identity;
  if (tokens.id_token) {
    if (auto claims = decode_token_claims(*tokens.id_token)) {
      identity.chatgpt_account_id =
          claims->chatgpt_account_id ? claims->chatgpt_account_id : claims->auth_chatgpt_account_id;
      identity.email = claims->email;
    }
  }
  // An id token with an account id but no e-mail ends the search here, and the e-mail stays empty.
  if (!identity.chatgpt_account_id) {
    if (auto claims = decode_token_claims(tokens.access_token)) {
      identity.chatgpt_account_id =
          claims->chatgpt_account_id ? claims->chatgpt_account_id : claims->auth_chatgpt_account_id;
      if (!identity.email) identity.email = claims->email;
    }
  }
  return identity;
}

// Numbers and digit strings with an optional "+" are read; anything else keeps the default of 5.
// So "+10" gives 13, 0 gives 4, and "-1" or a string too large for 64 bits gives 8.
std::uint64_t parse_device_poll_interval(const Json* interval) {
  std::uint64_t seconds = 5;
  const JsonView value(interval);
  if (const auto number = value.u64(); number && value.is_number()) {
    seconds = *number;
  } else if (const auto text = value.string()) {
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t parsed = 0;
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      const auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      if (code == std::errc() && end == digits.data() + digits.size()) seconds = parsed;
    }
  }
  return std::max<std::uint64_t>(seconds, 1) + 3;
}

}  // namespace quilvane::accounts
