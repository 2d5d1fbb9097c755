// The shape a Codex provider's settings must have before it is stored.
#include "live/codex/codex_live_files.h"
#include "model/provider.h"
#include "tools/tool_facets.h"

namespace quilvane {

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

}  // namespace quilvane
