// One MCP server of the list that all apps share, with the apps it is turned on for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "model/app_type.h"

namespace quilvane {

struct McpApps {
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool grokbuild = false;
  bool opencode = false;
  bool hermes = false;

  bool operator==(const McpApps&) const = default;

  /// Claude Desktop, OpenClaw and Pi have no flag and count as off.
  bool is_enabled_for(AppType app) const;

  static constexpr auto fields =
      record("McpApps", defaulted("claude", &McpApps::claude), defaulted("codex", &McpApps::codex),
             defaulted("gemini", &McpApps::gemini), defaulted("grokbuild", &McpApps::grokbuild),
             defaulted("opencode", &McpApps::opencode), defaulted("hermes", &McpApps::hermes));
};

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
