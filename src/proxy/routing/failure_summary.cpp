#include "proxy/routing/failure_summary.h"

#include "base/json.h"
#include "base/text.h"
#include "convert/claude_request.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "proxy/upstream/adapter.h"

namespace quilvane::proxy {

AuthMode auth_mode(AppType app, const Provider& provider) {
  const ToolTraits& tool = tool_traits(app);
  if (!tool.proxy_routes) return AuthMode::Unsupported;
  const UpstreamTarget target = read_upstream_target(app, provider);
  const auto strategy = target.credentials ? std::optional(target.credentials->strategy) : std::nullopt;
  switch (tool.client_format.value_or(ApiFormat::OpenAiResponses)) {
    case ApiFormat::Anthropic: {
      if (claude_provider_api_format(provider) == ApiFormat::GeminiNative)
        return strategy == CredentialStrategy::GoogleOAuth ? AuthMode::GeminiOAuth : AuthMode::GeminiKey;
      if (const auto kind = provider_kind(provider)) {
        switch (*kind) {
          case ProviderKind::XaiOauth: return AuthMode::XaiOAuth;
          case ProviderKind::CodexOauth: return AuthMode::CodexOAuth;
          case ProviderKind::GithubCopilot: return AuthMode::GithubCopilot;
        }
      }
      if (target.base_url.contains(kCopilotApiHost)) return AuthMode::GithubCopilot;
      if (target.base_url.contains(kOpenRouterHost)) return AuthMode::OpenRouter;
      const JsonView settings(provider.settings_config);
      if (settings["auth_mode"].string() == std::optional<std::string_view>("bearer_only") ||
          settings["env"]["AUTH_MODE"].string() == std::optional<std::string_view>("bearer_only"))
        return AuthMode::AnthropicBearerOnly;
      return AuthMode::AnthropicKey;
    }
    case ApiFormat::GeminiNative:
      if (!target.credentials) return AuthMode::GeminiKey;
      return strategy == CredentialStrategy::GoogleOAuth ? AuthMode::GeminiOAuth : AuthMode::GeminiKey;
    case ApiFormat::OpenAiChat:
    case ApiFormat::OpenAiResponses: break;
  }
  return AuthMode::OpenAiFamily;
}

bool provider_uses_bedrock(const Provider& provider) {
  return JsonView(provider.settings_config)["env"]["CLAUDE_CODE_USE_BEDROCK"].string() ==
         std::optional<std::string_view>("1");
}

std::optional<std::string> error_message_text(const ProxyError& error) {
  if (error.is(ProxyError::Kind::UpstreamError)) return error.body;
  return error.text();
}

std::string shorten(std::string_view text) {
  const auto joined = join(split_white_space(text), " ");
  if (count_chars(joined) <= 180) return joined;
  return fmt::format("{}...", take_chars(joined, 180));
}

std::string upstream_body_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::string(body);
  const JsonView view(*parsed);
  for (auto pointer : {view["error"]["message"], view["message"], view["detail"], view["error"]}) {
    if (auto text = pointer.string()) return std::string(*text);
  }
  return write_json(*parsed);
}

FailedAttempt failed_attempt(std::string_view provider_name, const ProxyError& error) {
  using Kind = ProxyError::Kind;
  FailedAttempt attempt{.provider_name = std::string(provider_name)};
  if (error.is(Kind::UpstreamError)) {
    attempt.reason = "status";
    attempt.status = static_cast<std::uint16_t>(error.status);
    attempt.detail = error.body ? shorten(upstream_body_message(*error.body)) : std::string();
  } else if (error.is(Kind::Timeout) || error.is(Kind::StreamIdleTimeout)) {
    attempt.reason = "timeout";
    attempt.detail = shorten(error.client_text(MessageLanguage::English));
  } else if (error.is(Kind::ForwardFailed)) {
    attempt.reason = "connection";
    attempt.detail = shorten(english_proxy_message(error.message));
  } else {
    attempt.reason = "other";
    attempt.detail = shorten(error.client_text(MessageLanguage::English));
  }
  // The upstream's own words are its; what the proxy judged is worded by the window.
  if (!error.is(Kind::UpstreamError)) attempt.told = error.told;
  return attempt;
}

std::string error_summary(const ProxyError& error) {
  using Kind = ProxyError::Kind;
  switch (error.kind) {
    case Kind::ForwardFailed: return fmt::format("请求转发失败: {}", shorten(error.message));
    case Kind::ConfigError: return fmt::format("配置错误: {}", shorten(error.message));
    case Kind::TransformError: return fmt::format("响应转换失败: {}", shorten(error.message));
    case Kind::Timeout: return fmt::format("请求超时: {}", shorten(error.message));
    case Kind::AuthError: return fmt::format("认证失败: {}", shorten(error.message));
    case Kind::UpstreamError: {
      const auto summary = error.body ? shorten(upstream_body_message(*error.body)) : std::string();
      if (summary.empty()) return fmt::format("上游 HTTP {}", error.status);
      return fmt::format("上游 HTTP {}: {}", error.status, summary);
    }
    default: return shorten(error.text());
  }
}

LogLine provider_failure_line(std::string_view name, std::uint64_t attempts, std::size_t chain_len,
                              const ProxyError& error) {
  if (chain_len > 1)
    return {"FWD-001", fmt::format("Provider {} 失败，继续尝试下一个 ({}/{}): {}", name, attempts, chain_len,
                                   error_summary(error))};
  return {"FWD-003", fmt::format("Provider {} 请求失败: {}", name, error_summary(error))};
}

std::optional<LogLine> all_failed_line(std::uint64_t attempts, std::size_t chain_len,
                                       const std::optional<ProxyError>& last_error) {
  if (chain_len <= 1) return std::nullopt;
  return LogLine{"FWD-002", fmt::format("已尝试 {}/{} 个 Provider，均失败。最后错误: {}", attempts, chain_len,
                                        last_error ? error_summary(*last_error) : "未知错误")};
}

}  // namespace quilvane::proxy
