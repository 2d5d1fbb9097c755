// The JSON files that keep MCP servers in one object (Claude's `.claude.json`, Gemini's `settings.json`).
#pragma once

#include "base/function_ref.h"
#include "base/json.h"
#include "platform/write_plan.h"

namespace quilvane {

/// An empty object when the file does not exist.
Result<Json> read_json_or_empty(Files& files, const Path& path);
/// Pretty-printed with two spaces, keys in their order.
Result<> write_json_pretty_file(Files& files, const Path& path, const Json& value);
/// Changes the `mcpServers` object of the file at `path` and writes it back; only what `change` touches
/// differs. `shown` names the file in the error for a root that is not an object.
Result<> edit_mcp_servers(Files& files, const Path& path, std::string_view shown,
                          FunctionRef<void(JsonObject&)> change);
/// A whole server record in place of a spec is unwrapped, and the record's own keys dropped.
Result<Json> connection_of(std::string_view id, const Json& entry);

}  // namespace quilvane
