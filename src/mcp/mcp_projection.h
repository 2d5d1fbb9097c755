// One app's MCP section in its own live file: writing one server, removing one, and reading them all back.
#pragma once

#include <memory>
#include <string_view>

#include "base/json.h"
#include "base/ordered_map.h"
#include "model/app_type.h"
#include "model/mcp_server.h"
#include "platform/write_plan.h"

namespace quilvane {

/// How an import from one tool tells what it skipped, enabled and added, and its failures at the end, in the
/// tool's own words; a text left empty is not told.
struct McpImportWording {
  std::string_view invalid;
  std::string_view enabled;
  std::string_view added;
  std::string_view summary;
};

class McpProjection {
 public:
  virtual ~McpProjection() = default;
  virtual McpImportWording import_wording() const = 0;
  /// Puts the spec under the id, leaving every other entry as the user wrote it.
  virtual Result<> write_server(Files& files, std::string_view id, const Json& spec) = 0;
  /// An absent id, file or folder is no error.
  virtual Result<> remove_server(Files& files, std::string_view id) = 0;
  /// The servers of the live file, as unified specs in the order the app gives.
  virtual Result<OrderedMap<Json>> read_servers(Files& files) = 0;
};

/// Each tool's MCP projection, as its own folder makes it: nothing for a tool without an MCP section (Claude
/// Desktop, OpenClaw, Pi). The service is handed this by whoever builds it.
using McpProjections = std::unique_ptr<McpProjection> (*)(AppType app);

/// The reason a spec cannot be used, or nothing.
Result<> validate_server_spec(const Json& spec);
/// The spec's kind: its `type` text, else "stdio".
std::string_view spec_type(const Json& spec);

}  // namespace quilvane
