#include "proxy/upstream/grok_readers.h"

#include "live/grok/grok_config.h"

namespace quilvane::proxy {

std::optional<std::string> grok_config_base_url(std::string_view config_toml) {
  return extract_grok_base_url(config_toml);
}

std::optional<std::string> grok_config_api_key(std::string_view config_toml) {
  if (auto found = extract_grok_api_key(config_toml)) return std::move(found->second);
  return std::nullopt;
}

std::optional<std::string> grok_config_default_model(std::string_view config_toml) {
  auto entry = parse_grok_model_config(config_toml);
  if (!entry || entry->model.empty()) return std::nullopt;
  return std::move(entry->model);
}

}  // namespace quilvane::proxy
