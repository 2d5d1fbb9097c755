// An OpenCode provider's settings are the object of its entry in OpenCode's file.
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_opencode_provider_settings(const Provider& provider) {
  return settings_must_be_object(provider, "provider.opencode.settings.not_object", "OpenCode");
}

}  // namespace quilvane
