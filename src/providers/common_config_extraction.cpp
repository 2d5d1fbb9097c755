#include "providers/common_config_extraction.h"

#include "base/text.h"
#include "providers/provider_rules.h"
#include "tools/provider_facet.h"

namespace quilvane {

Result<std::string> extract_common_snippet_for_app(AppType app, const Json& settings) {
  const CommonSnippetExtractor extract = common_snippet_extractor(app);
  if (!extract) return std::string();
  return extract(settings, &is_credential_env_key);
}

Result<std::string> extract_common_snippet_from_current_provider(ProviderService& providers, AppType app) {
  const std::string id = TRY(providers.current_provider_id(app));
  if (id.empty()) return fail_message("No current provider");
  const OrderedMap<Provider> all = TRY(providers.get_providers(app));
  const Provider* provider = all.find(id);
  if (!provider) return fail_message("Provider {} not found", id);
  return extract_common_snippet_for_app(app, provider->settings_config);
}

Result<std::string> extract_common_config_snippet_text(ProviderService& providers, AppType app,
                                                       const std::optional<std::string>& settings) {
  if (!settings || trim(*settings).empty())
    return extract_common_snippet_from_current_provider(providers, app);
  auto parsed = parse_json(*settings);
  if (!parsed) {
    const auto language = settings_store().get_app_settings().language;
    if (language == "en") return fail_message("Invalid JSON format: {}", parsed.error());
    if (language == "ja") return fail_message("JSON形式が無効です: {}", parsed.error());
    return fail_message("无效的 JSON 格式: {}", parsed.error());
  }
  return extract_common_snippet_for_app(app, *parsed);
}

}  // namespace quilvane
