// A Hermes provider's settings are the object of its entry in Hermes's file.
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_hermes_provider_settings(const Provider& provider) {
  return settings_must_be_object(provider, "provider.hermes.settings.not_object", "Hermes");
}

}  // namespace quilvane
