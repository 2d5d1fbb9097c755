// One MCP server of the list that all apps share, with the apps it is turned on for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "model/app_flags.h"

namespace quilvane {

/// The tools that have MCP, each under its id.
const AppKeys& mcp_app_keys();
/// The tools a server is turned on for. A tool without MCP has no flag and counts as off.
using McpApps = KeyedAppFlags<mcp_app_keys>;

struct McpServer {
  std::string id;
  std::string name;
  /// The connection definition, carried as it came.
  Json server;
  McpApps apps;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::optional<std::string> docs;
  std::vector<std::string> tags;

  bool operator==(const McpServer&) const = default;

  static constexpr auto fields = record(
      "McpServer", required("id", &McpServer::id), required("name", &McpServer::name),
      required("server", &McpServer::server), required("apps", &McpServer::apps),
      optional("description", &McpServer::description).omit_none(),
      optional("homepage", &McpServer::homepage).omit_none(), optional("docs", &McpServer::docs).omit_none(),
      defaulted("tags", &McpServer::tags).omit_empty());
};

}  // namespace quilvane
