// An OpenClaw provider's settings are the object of its entry in OpenClaw's file.
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_openclaw_provider_settings(const Provider& provider) {
  return settings_must_be_object(provider, "provider.openclaw.settings.not_object", "OpenClaw");
}

}  // namespace quilvane
