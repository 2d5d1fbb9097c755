// Where a Grok Build provider keeps its address, key and model: in the entry of `[model]` that
// `models.default` names. A text without that entry, or whose key comes from a variable, is edited raw.
#include "tools/provider_fields.h"

#include "base/text.h"
#include "live/grok/grok_config.h"

namespace quilvane {
namespace {

Result<std::optional<ProviderFields>> read_grok(const Json& settings) {
  const auto entry = parse_grok_model_config(JsonView(settings)["config"].text());
  // A key read from a variable (`env_key`) is not in the settings: such an entry is edited raw.
  if (!entry || (entry->env_key && !entry->api_key)) return std::optional<ProviderFields>();
  return ProviderFields{entry->base_url, entry->api_key.value_or(""), entry->model};
}

Result<Json> write_grok(Json settings, const ProviderFields& fields, ProviderIdentity) {
  const auto was = TRY(read_grok(settings));
  if (!was) {
    return fail(AppError::localized("provider.grokbuild.default_model.missing",
                                    "Grok Build 配置缺少 models.default",
                                    "Grok Build configuration is missing models.default"));
  }
  std::string config(JsonView(settings)["config"].text());
  const auto put = [&](std::string_view field, std::string_view value, std::string_view held) -> Result<> {
    if (trim(value) == held) return {};
    config = TRY(set_grok_default_model_field(config, field, trim(value)));
    return {};
  };
  TRY(put("base_url", trim_end(trim(fields.url), "/"), was->url));
  TRY(put("api_key", fields.key, was->key));
  TRY(put("model", fields.model, was->model));
  ensure_object(settings)["config"] = std::move(config);
  return settings;
}

constexpr ProviderFieldsFacet kGrok{&read_grok, &write_grok};

}  // namespace

const ProviderFieldsFacet& grok_provider_fields() { return kGrok; }

}  // namespace quilvane
