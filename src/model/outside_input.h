// What input from outside (a deep link, an imported SQL file, a downloaded snapshot, a tool's file after a
// link changed it) is known to carry that runs code on this machine or sends a key somewhere new. One table,
// read by the link review, the import review and the filter of the shared snippet alike, so that the three
// cannot disagree. It holds nothing itself: each tool keeps from outside only what its own list names as
// harmless (`tools/outside_facet.h`), and this table gives what is held its words.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace quilvane {

/// Where a row of the table sits in what the tools read.
enum class CarrierPlace {
  Variable,    ///< A variable of a tool's `env`, or of an MCP server's.
  Setting,     ///< A top-level member of a Claude settings object: the file, a provider's or the snippet.
  ConfigToml,  ///< A key (a dotted path, "*" for any one name) of a `config.toml` that a provider's `config`
               ///< or a TOML snippet carries.
  ConfigJson,  ///< A member (a dotted path) of a tool's JSON settings file that a provider's `config`
               ///< carries.
  McpMember,   ///< A member of an MCP server's definition.
  MachineOwn,  ///< A value that belongs to this machine and never comes from an import or a download.
  Address,     ///< Where a tool sends its provider's key.
};

struct Carrier {
  CarrierPlace place;
  /// The name (upper case for a variable); the start of every name it covers when `prefix`.
  std::string_view name;
  bool prefix = false;
  /// What it does: "shell", "loader", "interpreter", "TLS or proxy", "vendor", "helper", "hook", "command",
  /// "plugin", "permission", "login", "folder", "telemetry", "key", "listen address" or "address".
  std::string_view reach;
};

/// Every row. A member of an http or sse MCP server that is not `type`, `url` or `headers` runs code too,
/// whatever its name; the table names the ones known.
std::span<const Carrier> outside_input_carriers();

/// What reads a variable of this name to run code or to choose whom to trust: "shell", "loader",
/// "interpreter" or "TLS or proxy"; nothing for any other name. Compared in upper case.
std::optional<std::string_view> code_running_variable(std::string_view name);
/// "vendor" for a variable that makes a tool call another vendor (a cloud account) in place of its provider.
std::optional<std::string_view> vendor_switch_variable(std::string_view name);
/// The word of the table for a member of `place` at `path` (its pieces, outermost first): a row that names
/// the member or a part of it, or one that the member's `value` holds; nothing when no row reaches it.
std::optional<std::string_view> carried_member_reach(CarrierPlace place, std::span<const std::string> path,
                                                     const Json& value);
/// Whether a text asks the tool that reads it to fill in the user's environment or a file: `${NAME}`,
/// `$NAME`, `{env:NAME}`, `{file:path}`.
bool references_environment(std::string_view text);
/// The members of an http or sse MCP server that run nothing: `type`, `url` and `headers`.
bool inert_remote_mcp_member(std::string_view key);

/// A part of an MCP server's definition that runs code once a tool starts or reaches the server.
struct McpCodeMark {
  std::string server;
  /// "command": the program a stdio server is started with, with its arguments; "variable": one of its
  /// variables that runs code; "member": a member of an http or sse server that is not inert;
  /// "environment": a text of a remote server's address or headers that reads the user's environment.
  std::string kind;
  std::string name;
  std::string value;

  static constexpr auto fields =
      record("McpCodeMark", required("server", &McpCodeMark::server), required("kind", &McpCodeMark::kind),
             required("name", &McpCodeMark::name), required("value", &McpCodeMark::value));
};
/// Every such part of one server, in its order.
std::vector<McpCodeMark> mcp_server_code_marks(std::string_view id, const Json& server);

/// A value as a line of a review: a text as it is, anything else as JSON.
std::string review_text(const Json& value);

}  // namespace quilvane
