#include "tools/grok/live_model.h"

#include "formats/toml_document.h"
#include "live/grok/grok_config.h"
#include "platform/thread_files.h"

namespace quilvane::tools::grok {

bool live_config_names_no_model() {
  const auto settings = with_thread_files(read_grok_live_settings);
  if (!settings) return false;
  auto document = toml::Document::parse(JsonView(*settings)["config"].text());
  return document && document->kind({"models"}) == toml::ItemKind::None &&
         document->kind({"model"}) == toml::ItemKind::None;
}

std::optional<std::string> config_default_model(std::string_view config_toml) {
  auto entry = parse_grok_model_config(config_toml);
  if (!entry || entry->model.empty()) return std::nullopt;
  return std::move(entry->model);
}

}  // namespace quilvane::tools::grok
