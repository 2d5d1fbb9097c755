// JSON text that does not depend on the order in which its keys arrived: tool-call arguments, and a request
// body written into room of its own.
#pragma once

#include "base/json.h"

namespace quilvane {

/// `to_canonical_json`, appended to `out` (which may have its room already).
void append_canonical_json(std::string& out, const Json& value);
/// The same without the private members, those whose key begins with "_", save where keys are not
/// parameters (see `public_member_value`).
void append_public_canonical_json(std::string& out, const Json& value);

/// What the keys of a member's value are, for the public form: parameters, whose private keys are left out;
/// a schema's map of names ("properties", "patternProperties", "$defs", "definitions", and the objects in an
/// array there), whose keys are all names and whose values are schemas, of parameters again; or a tool's own
/// data, written as it came at every depth: a tool call's `input` (a block of type "tool_use",
/// "server_tool_use" or "mcp_tool_use") or `arguments` given as a value, and a Gemini `functionCall` or
/// `functionResponse`.
enum class PublicValue { Parameters, Names, Data };
PublicValue public_member_value(std::string_view key, const JsonObject& parent);

/// The canonical form of the JSON value in `text`, or `text` unchanged when it holds none.
std::string canonicalize_json_text(std::string_view text);

/// As `canonicalize_json_text`, but a blank text gives "{}".
std::string canonical_arguments_from_str(std::string_view text);

/// The `arguments` of a tool call, given as JSON text, as a value, or not at all ("{}").
std::string canonical_arguments_text(JsonView arguments);

}  // namespace quilvane
