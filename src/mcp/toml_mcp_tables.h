// MCP server tables in a TOML `config.toml` (Codex, Grok Build): the spec written as one table under
// `mcp_servers`, and read back.
#pragma once

#include "base/json.h"
#include "formats/toml_document.h"

namespace quilvane {

/// The Codex form of a spec: typed keys first, then every extended field TOML can hold.
JsonObject json_spec_to_toml_table(const Json& spec);
/// Writes the table under `mcp_servers.<id>`, replacing that entry whole and nothing else.
Result<void, std::string> put_server_table(toml::Document& document, std::string_view id,
                                           const JsonObject& table);

}  // namespace quilvane
