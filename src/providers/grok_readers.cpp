// Grok Build's endpoint and key readers and its settings check, kept apart from the Codex ones.
#include "formats/toml_document.h"
#include "live/grok/grok_config.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"

namespace quilvane {

void add_grok_readers(LiveConfigReaders& readers) {
  readers.grok_base_url = [](std::string_view config) { return extract_grok_base_url(config); };
  readers.grok_api_key = [](std::string_view config) { return extract_grok_api_key(config); };
}

}  // namespace quilvane

namespace quilvane {

Result<> validate_grok_provider_settings(const Provider& provider) {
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

namespace quilvane {

/// A Grok Build file that names no model means Grok Build's own sign-in.
bool grok_live_config_names_no_model() {
  const auto settings = read_grok_live_settings();
  if (!settings) return false;
  auto document = toml::Document::parse(JsonView(*settings)["config"].text());
  return document && document->kind({"models"}) == toml::ItemKind::None &&
         document->kind({"model"}) == toml::ItemKind::None;
}

}  // namespace quilvane
