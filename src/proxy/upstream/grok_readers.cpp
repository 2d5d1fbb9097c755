#include "proxy/upstream/grok_readers.h"

#include "live/grok/grok_config.h"

namespace quilvane::proxy {

std::optional<std::string> grok_config_default_model(std::string_view config_toml) {
  auto entry = parse_grok_model_config(config_toml);
  if (!entry || entry->model.empty()) return std::nullopt;
  return std::move(entry->model);
}

}  // namespace quilvane::proxy
