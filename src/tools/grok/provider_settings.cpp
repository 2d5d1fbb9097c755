// The shape a Grok Build provider's settings must have before it is stored.
#include "live/grok/grok_config.h"
#include "model/provider_kind.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_grok_provider_settings(const Provider& provider) {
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
  return has_category(provider, ProviderCategory::Official) ? parse_grok_config_toml(*config)
                                                            : validate_grok_config(*config);
}

}  // namespace quilvane
