#include "tools/check_target.h"

#include "base/text.h"
#include "model/vendor_hosts.h"

namespace quilvane::tools {

namespace {

Result<std::string> require_base_url(std::string base_url) {
  if (trim(base_url).empty())
    return fail(AppError::message("Failed to extract base_url: base URL is missing"));
  return base_url;
}

}  // namespace

Result<std::string> check_base_url(AppType app, const Provider& provider, const LiveConfigReaders& readers) {
  const JsonView settings(provider.settings_config);
  const auto trimmed = [](JsonView value) { return std::string(trim(value.text())); };
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::GrokBuild:
    case AppType::Gemini:
      return require_base_url(extract_provider_credentials(provider, app, readers).base_url);
    case AppType::OpenCode: {
      if (std::string own = trimmed(settings["options"]["baseURL"]); !own.empty()) return own;
      const std::string_view package = trim(settings["npm"].text());
      if (package == "@ai-sdk/anthropic") return std::string(vendor_hosts::kAnthropicApiRoot);
      if (package == "@ai-sdk/openai") return std::string(vendor_hosts::kOpenAiApiRoot);
      if (package == "@ai-sdk/google") return std::string(vendor_hosts::kGeminiApiRoot);
      return fail(AppError::localized(
          "opencode_base_url_missing", "OpenCode 供应商缺少 options.baseURL，且当前 SDK 包没有默认端点",
          "OpenCode provider is missing `options.baseURL` and the SDK package has no "
          "default endpoint"));
    }
    case AppType::OpenClaw: {
      if (std::string own = trimmed(settings["baseUrl"]); !own.empty()) return own;
      return fail(AppError::localized("openclaw_base_url_missing", "OpenClaw 供应商缺少 baseUrl",
                                      "OpenClaw provider is missing `baseUrl`"));
    }
    case AppType::Hermes: {
      if (std::string own = trimmed(settings["base_url"]); !own.empty()) return own;
      return fail(AppError::localized("hermes_base_url_missing", "Hermes 供应商缺少 base_url",
                                      "Hermes provider is missing `base_url`"));
    }
    case AppType::Pi:
      if (!readers.pi_base_url) return fail(AppError::message("Failed to extract base_url: no reader"));
      return readers.pi_base_url(provider.settings_config);
  }
  return fail(AppError::message("Failed to extract base_url: unknown app"));
}

}  // namespace quilvane::tools
