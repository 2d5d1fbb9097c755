#include "providers/provider_validation.h"

#include "base/text.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "live/gemini/gemini_config.h"
#include "live/pi/pi_config.h"
#include "providers/provider_rules.h"
#include "store/proxy_store.h"

namespace quilvane {

// Codex's and Grok Build's checks sit in files of their own: the two tools' headers cannot meet in one yet.
Result<> validate_codex_provider_settings(const Provider& provider);
Result<> validate_grok_provider_settings(const Provider& provider);

namespace {

/// `key` must outlive the error: the error keeps it as it is.
Result<> must_be_object(const Provider& provider, std::string_view key, std::string_view label) {
  if (provider.settings_config.is_object()) return {};
  return fail(AppError::localized(key, fmt::format("{} 配置必须是 JSON 对象", label),
                                  fmt::format("{} configuration must be a JSON object", label)));
}

}  // namespace

Result<> validate_provider_settings(AppType app, const Provider& provider) {
  switch (app) {
    case AppType::Claude:
      TRY(must_be_object(provider, "provider.claude.settings.not_object", "Claude"));
      break;
    case AppType::OpenCode:
      TRY(must_be_object(provider, "provider.opencode.settings.not_object", "OpenCode"));
      break;
    case AppType::OpenClaw:
      TRY(must_be_object(provider, "provider.openclaw.settings.not_object", "OpenClaw"));
      break;
    case AppType::Hermes:
      TRY(must_be_object(provider, "provider.hermes.settings.not_object", "Hermes"));
      break;
    case AppType::Gemini: TRY(validate_gemini_settings(provider.settings_config)); break;
    case AppType::Codex: TRY(validate_codex_provider_settings(provider)); break;
    case AppType::GrokBuild: TRY(validate_grok_provider_settings(provider)); break;
    case AppType::Pi: TRY(validate_pi_provider_key(provider.id, provider.settings_config)); break;
    case AppType::ClaudeDesktop: TRY(validate_claude_desktop_provider(provider)); break;
  }
  if (!provider.meta) return {};
  if (provider.meta->cost_multiplier) TRY(parse_cost_multiplier(*provider.meta->cost_multiplier));
  if (provider.meta->pricing_model_source)
    TRY(parse_pricing_model_source(*provider.meta->pricing_model_source));
  if (provider.meta->usage_script) TRY(validate_usage_query_interval(*provider.meta->usage_script));
  return {};
}

std::optional<std::string> codex_oauth_account_id(const Provider& provider) {
  const auto account = provider.meta ? get_bound_account_id(*provider.meta, "codex_oauth") : std::nullopt;
  if (!account || is_blank(*account)) return std::nullopt;
  return std::string(trim(*account));
}

Result<> validate_usage_query_interval(const UsageScript& script) {
  if (!script.auto_query_interval || *script.auto_query_interval <= 1440) return {};
  const std::uint64_t minutes = *script.auto_query_interval;
  return fail(AppError::localized(
      "usage_script.interval_too_large",
      fmt::format("自动查询间隔不能超过 1440 分钟（24小时），当前值: {}", minutes),
      fmt::format("Auto query interval cannot exceed 1440 minutes (24 hours), current: {}", minutes)));
}

UsageCredentials resolve_usage_credentials(AppType app, const Provider& provider,
                                           std::optional<std::string_view> api_key,
                                           std::optional<std::string_view> base_url) {
  const ProviderCredentials own = extract_provider_credentials(provider, app, live_config_readers());
  UsageCredentials credentials{own.api_key, own.base_url};
  if (api_key && !trim(*api_key).empty()) credentials.api_key = trim(*api_key);
  if (base_url && !trim(*base_url).empty()) {
    std::string_view url = trim(*base_url);
    while (url.ends_with('/')) url.remove_suffix(1);
    credentials.base_url = url;
  }
  return credentials;
}

}  // namespace quilvane
