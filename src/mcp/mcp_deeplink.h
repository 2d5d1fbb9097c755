// MCP servers offered by a deep link.
#pragma once

#include "mcp/mcp_service.h"
#include "model/deeplink_request.h"

namespace quilvane {

struct McpDeepLinkImportResult {
  std::vector<std::string> imported_ids;
  std::vector<McpImportFailure> failed;
};

/// What in the link's servers runs code (`mcp_server_code_marks`), in the link's order; none when its
/// configuration does not read.
std::vector<McpCodeMark> mcp_link_code_marks(const DeepLinkImportRequest& request);

/// Adds each server of the link's `mcpServers`, or only the link's apps to a server already stored. A new
/// server whose definition cannot be used is listed in `failed` and not stored.
Result<McpDeepLinkImportResult> import_mcp_from_deeplink(Files& files, McpService& mcp,
                                                         const DeepLinkImportRequest& request,
                                                         LeftUndone& undone);

}  // namespace quilvane
