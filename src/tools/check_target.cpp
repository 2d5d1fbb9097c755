#include "tools/check_target.h"

#include "base/text.h"
#include "base/told_kinds.h"
#include "model/vendor_hosts.h"
#include "tools/provider_fields.h"

namespace quilvane::tools {

Result<std::string> check_base_url(AppType app, const Provider& provider) {
  const std::string given = read_provider_credentials(app, provider).base_url;
  std::string own(trim(given));
  if (!own.empty()) return own;
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::GrokBuild:
    case AppType::Gemini:
    case AppType::Pi:
      // An address of only blanks is the provider's own: the check finds it empty rather than missing.
      if (!given.empty()) return given;
      break;
    case AppType::OpenCode: {
      // OpenCode's SDK packages reach their vendor's own endpoint without an address of the provider's.
      const std::string_view package = trim(JsonView(provider.settings_config)["npm"].text());
      if (package == "@ai-sdk/anthropic") return std::string(vendor_hosts::kAnthropicApiRoot);
      if (package == "@ai-sdk/openai") return std::string(vendor_hosts::kOpenAiApiRoot);
      if (package == "@ai-sdk/google") return std::string(vendor_hosts::kGeminiApiRoot);
      return fail(AppError::localized(
          "opencode_base_url_missing", "OpenCode 供应商缺少 options.baseURL，且当前 SDK 包没有默认端点",
          "OpenCode provider is missing `options.baseURL` and the SDK package has no "
          "default endpoint"));
    }
    case AppType::OpenClaw:
      return fail(AppError::localized("openclaw_base_url_missing", "OpenClaw 供应商缺少 baseUrl",
                                      "OpenClaw provider is missing `baseUrl`"));
    case AppType::Hermes:
      return fail(AppError::localized("hermes_base_url_missing", "Hermes 供应商缺少 base_url",
                                      "Hermes provider is missing `base_url`"));
  }
  return fail_told(Told::ProviderSettingsIncomplete, {app_id(app), "base URL"},
                   "Failed to extract base_url: base URL is missing");
}

}  // namespace quilvane::tools
