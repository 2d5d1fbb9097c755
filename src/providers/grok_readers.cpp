// What the provider service asks of Grok Build's live file, kept apart from the Codex headers.
#include "formats/toml_document.h"
#include "live/grok/grok_config.h"
#include "providers/provider_rules.h"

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
