// The shape a Codex provider's settings must have before it is stored.
#include "base/text.h"
#include "base/url.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "model/provider.h"
#include "tools/tool_facets.h"

namespace quilvane {

// The checks run from the outside in, and the first that fails decides the error: the settings
// must be an object, `auth` must be there and be an object, and `config` must be a string if it is
// given. An empty `auth` object passes, and so does a `config` that is absent or null; text in
// `config` must then pass the TOML check.
Result<> check_codex_provider_settings(const Provider& provider) {
  const Json& settings = provider.settings_config;
  if (!settings.is_object()) {
    return fail(AppError::localized("provider.codex.settings.not_object", "Codex 配置必须是 JSON 对象",
                                    "Codex configuration must be a JSON object"));
  }
  const Json* auth = settings.as_object().if_contains("auth");
  if (!auth) {
    return fail(AppError::localized("provider.codex.auth.missing",
                                    fmt::format("供应商 {} 缺少 auth 配置", provider.id),
                                    fmt::format("Provider {} is missing auth configuration", provider.id)));
  }
  if (!auth->is_object()) {
    return fail(AppError::localized(
        "provider.codex.auth.not_object", fmt::format("供应商 {} 的 auth 配置必须是 JSON 对象", provider.id),
        fmt::format("Provider {} auth configuration must be a JSON object", provider.id)));
  }
  const Json* config = settings.as_object().if_contains("config");
  if (!config || config->is_null()) return {};
  if (!config->is_string()) {
    return fail(AppError::localized("provider.codex.config.invalid_type", "Codex config 字段必须是字符串",
                                    "Codex config field must be a string"));
  }
  return validate_codex_config_toml(config->as_string());
}

namespace {

/// Dorar's public API, which Codex reaches directly.
constexpr std::string_view kDorarPublicApiHost = "dorar.ai";

}  // namespace

bool codex_provider_is_dorar_public_endpoint(const Provider& provider) {
  const auto config = JsonView(provider.settings_config)["config"].string();
  if (!config) return false;
  const std::optional<std::string> base_url = extract_codex_base_url(*config);
  if (!base_url) return false;
  const auto url = Url::parse(*base_url);
  if (!url || url->scheme != "https" || url->query || url->fragment) return false;
  const std::string_view host = url->host;
  if (host != kDorarPublicApiHost && !(host.starts_with("www.") && host.substr(4) == kDorarPublicApiHost))
    return false;
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/v1";
}

}  // namespace quilvane
