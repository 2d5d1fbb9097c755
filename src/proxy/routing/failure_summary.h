// Small judgements the provider loop makes: a provider's authentication mode, whether it is a Bedrock
// provider, which text of a failure the rectifiers read, and the one-line summaries of failovers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "model/app_type.h"
#include "model/provider.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_status.h"

namespace quilvane::proxy {

enum class AuthMode : std::uint8_t {
  AnthropicKey,
  AnthropicBearerOnly,
  OpenAiFamily,
  GeminiKey,
  GeminiOAuth,
  OpenRouter,
  GithubCopilot,
  CodexOAuth,
  XaiOAuth,
  Unsupported,
};

AuthMode auth_mode(AppType app, const Provider& provider);
bool provider_uses_bedrock(const Provider& provider);
/// The upstream body of an `UpstreamError` (none without one), else the display text.
std::optional<std::string> error_message_text(const ProxyError& error);
/// One line, at most 180 characters and "...".
std::string error_summary(const ProxyError& error);
/// White space collapsed, then cut to 180 characters.
std::string shorten(std::string_view text);
/// The most telling message of an upstream error body: a known JSON member, else the body itself.
std::string upstream_body_message(std::string_view body);
/// The provider's failed attempt as the window words it, with the upstream's or the connection's own words.
FailedAttempt failed_attempt(std::string_view provider_name, const ProxyError& error);

using LogLine = std::pair<std::string_view, std::string>;
LogLine provider_failure_line(std::string_view name, std::uint64_t attempts, std::size_t chain_len,
                              const ProxyError& error);
std::optional<LogLine> all_failed_line(std::uint64_t attempts, std::size_t chain_len,
                                       const std::optional<ProxyError>& last_error);

}  // namespace quilvane::proxy
