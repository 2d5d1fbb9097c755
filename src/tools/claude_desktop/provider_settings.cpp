// A Claude Desktop provider must name a route its gateway profile can take.
#include "live/claude_desktop/claude_desktop_routes.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_claude_desktop_provider_settings(const Provider& provider) {
  return validate_claude_desktop_provider(provider);
}

}  // namespace quilvane
