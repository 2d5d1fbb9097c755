// MCP servers offered by a deep link.
#pragma once

#include "mcp/mcp_service.h"
#include "model/deeplink_request.h"

namespace quilvane {

struct McpDeepLinkImportResult {
  std::vector<std::string> imported_ids;
  std::vector<McpImportFailure> failed;
};

/// A part of a link's MCP server that runs code on this machine once a tool starts the server.
struct McpLinkCodeMark {
  std::string server;
  /// "command": the program the server is started with; "variable": one of its variables that a shell,
  /// loader, interpreter or TLS/proxy setting reads.
  std::string kind;
  std::string name;
  std::string value;
};

/// Every such part of the link's servers, in the link's order; none when its configuration does not read.
std::vector<McpLinkCodeMark> mcp_link_code_marks(const DeepLinkImportRequest& request);

/// Adds each server of the link's `mcpServers`, or only the link's apps to a server already stored. A new
/// server whose definition cannot be used is listed in `failed` and not stored.
Result<McpDeepLinkImportResult> import_mcp_from_deeplink(McpService& mcp,
                                                         const DeepLinkImportRequest& request);

}  // namespace quilvane
