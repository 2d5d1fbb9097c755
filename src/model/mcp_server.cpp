/*
 * Builds the key set behind `McpApps` from the tool traits, once, on first call.
 */
#include "model/mcp_server.h"

#include "model/tool_traits.h"

namespace quilvane {

const AppKeys& mcp_app_keys() {
  static const AppKeys keys =
      app_keys("McpApps", tools_where([](const ToolTraits& tool) { return tool.mcp; }));
  return keys;
}

}  // namespace quilvane
