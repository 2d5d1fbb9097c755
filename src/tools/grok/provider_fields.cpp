// Where a Grok Build provider keeps its address, key and model: in the entry of `[model]` that
// `models.default` names, the key in its `api_key` or in the variable its `env_key` names. A provider that
// has no text yet is given one entry, chosen as the default; a text with another shape is edited raw.
#include "tools/provider_fields.h"

#include <cctype>

#include "base/text.h"
#include "formats/toml_document.h"
#include "live/grok/grok_config.h"
#include "model/api_format.h"

namespace quilvane {
namespace {

bool no_text_yet(const Json& settings) {
  return settings.is_null() || (settings.is_object() && is_blank(JsonView(settings)["config"].text()));
}

Result<std::optional<ProviderRecord>> read_grok(const Json& settings) {
  // A new provider shows empty fields, which its first write fills in.
  if (no_text_yet(settings)) return std::optional<ProviderRecord>(ProviderRecord{});
  const auto entry = parse_grok_model_config(JsonView(settings)["config"].text());
  if (!entry) return std::optional<ProviderRecord>();
  ProviderRecord read;
  const std::string at = fmt::format("model.{}.", entry->key);
  read.url = entry->base_url;
  read.url_at = at + "base_url";
  read.key = entry->api_key.value_or("");
  read.key_at = entry->api_key || !entry->env_key ? at + "api_key" : fmt::format("${}", *entry->env_key);
  read.model = entry->model;
  if (!read.model.empty()) read.models.push_back(read.model);
  read.name = entry->name;
  // The backend the entry names is the format it declares, where the provider declares none of its own.
  if (const auto format = parse_declared_api_format(entry->api_backend))
    read.format = std::string(api_format_id(*format));
  return read;
}

/// The text of a provider that has none yet: one entry, named after the provider and chosen as the default.
Result<std::string> new_grok_config(ProviderIdentity identity) {
  std::string key;
  for (const char c : identity.id)
    key += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  if (key.empty()) key = "custom";
  toml::Document document;
  const auto edited = [](Result<void, std::string> done) -> Result<> {
    if (!done) return fail(AppError::message(done.error()));
    return {};
  };
  TRY(edited(document.set_string({"models", "default"}, key)));
  for (const auto& [field, value] :
       {std::pair<std::string_view, std::string_view>{"model", ""},
        {"base_url", ""},
        {"name", is_blank(identity.name) ? std::string_view(key) : trim(identity.name)},
        {"api_key", ""},
        {"api_backend", "responses"}}) {
    TRY(edited(document.set_string({"model", key, std::string(field)}, value)));
  }
  auto text = document.print_checked();
  if (!text) return fail(AppError::message(text.error()));
  return std::move(*text);
}

Result<Json> write_grok(Json settings, const ProviderFields& fields, ProviderIdentity identity) {
  if (!settings.is_null() && !settings.is_object()) {
    return fail(AppError::localized("provider.fields.not_object", "供应商配置必须是 JSON 对象",
                                    "The provider's settings must be a JSON object"));
  }
  const bool fresh = no_text_yet(settings);
  std::string config =
      fresh ? TRY(new_grok_config(identity)) : std::string(JsonView(settings)["config"].text());
  const auto was = TRY(read_grok(Json(JsonObject{{"config", config}})));
  if (!was) {
    return fail(AppError::localized("provider.grokbuild.default_model.missing",
                                    "Grok Build 配置缺少 models.default",
                                    "Grok Build configuration is missing models.default"));
  }
  const auto put = [&](std::string_view field, const std::optional<std::string>& value,
                       std::string_view held) -> Result<> {
    if (!value) return {};
    const std::string_view wanted = field == "base_url" ? trim_end(trim(*value), "/") : trim(*value);
    if (wanted == held) return {};
    config = TRY(set_grok_default_model_field(config, field, wanted));
    return {};
  };
  TRY(put("base_url", fields.url, was->url));
  TRY(put("api_key", fields.key, was->key));
  TRY(put("model", fields.model, was->model));
  ensure_object(settings)["config"] = std::move(config);
  return settings;
}

constexpr ProviderFieldsFacet kGrok{&read_grok, &write_grok};

}  // namespace

const ProviderFieldsFacet& grok_provider_fields() { return kGrok; }

}  // namespace quilvane
