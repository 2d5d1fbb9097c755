// One app's MCP section in its own live file: writing one server, removing one, and reading them all back.
#pragma once

#include <memory>
#include <string_view>

#include "base/json.h"
#include "base/ordered_map.h"
#include "model/app_type.h"
#include "model/mcp_server.h"

namespace quilvane {

class McpProjection {
 public:
  virtual ~McpProjection() = default;
  /// Puts the spec under the id, leaving every other entry as the user wrote it.
  virtual Result<> write_server(std::string_view id, const Json& spec) = 0;
  /// An absent id, file or folder is no error.
  virtual Result<> remove_server(std::string_view id) = 0;
  /// The servers of the live file, as unified specs in the order the app gives.
  virtual Result<OrderedMap<Json>> read_servers() = 0;
};

/// Nothing for an app without an MCP section (Claude Desktop, OpenClaw, Pi) or whose file is not written yet.
std::unique_ptr<McpProjection> make_mcp_projection(AppType app);

/// The reason a spec cannot be used, or nothing.
Result<> validate_server_spec(const Json& spec);
/// The spec's kind: its `type` text, else "stdio".
std::string_view spec_type(const Json& spec);

std::unique_ptr<McpProjection> make_claude_mcp_projection();
std::unique_ptr<McpProjection> make_codex_mcp_projection();
std::unique_ptr<McpProjection> make_gemini_mcp_projection();
std::unique_ptr<McpProjection> make_grok_mcp_projection();
std::unique_ptr<McpProjection> make_opencode_mcp_projection();
std::unique_ptr<McpProjection> make_hermes_mcp_projection();

}  // namespace quilvane
