#include "tools/grok/provider_settings.h"

#include "live/grok/grok_config.h"
#include "model/provider_kind.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<std::string_view> grok_provider_config(const Provider& provider) {
  if (!provider.settings_config.is_object()) {
    return fail(AppError::localized("provider.grokbuild.settings.not_object",
                                    "Grok Build 配置必须是 JSON 对象",
                                    "Grok Build configuration must be a JSON object"));
  }
  const auto config = JsonView(provider.settings_config)["config"].string();
  if (!config) {
    return fail(AppError::localized("provider.grokbuild.config.missing", "Grok Build 配置缺少 config 字段",
                                    "Grok Build configuration is missing the config field"));
  }
  return *config;
}

Result<> check_grok_provider_settings(const Provider& provider) {
  const std::string_view config = TRY(grok_provider_config(provider));
  return has_category(provider, ProviderCategory::Official) ? parse_grok_config_toml(config)
                                                            : validate_grok_config(config);
}

}  // namespace quilvane
