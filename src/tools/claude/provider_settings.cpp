// Claude Code's provider settings are the object its settings file takes.
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_claude_provider_settings(const Provider& provider) {
  return settings_must_be_object(provider, "provider.claude.settings.not_object", "Claude");
}

}  // namespace quilvane
