// Grok Build's endpoint and key readers, kept apart from the Codex ones.
#include "formats/toml_document.h"
#include "live/grok/grok_config.h"
#include "model/provider_checks.h"

namespace quilvane {

void add_grok_readers(LiveConfigReaders& readers) {
  readers.grok_base_url = [](std::string_view config) { return extract_grok_base_url(config); };
  readers.grok_api_key = [](std::string_view config) { return extract_grok_api_key(config); };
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
