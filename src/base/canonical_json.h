// JSON text that does not depend on the order in which its keys arrived: tool-call arguments, and a request
// body written into room of its own.
#pragma once

#include "base/json.h"

namespace quilvane {

/// `to_canonical_json`, appended to `out` (which may have its room already).
void append_canonical_json(std::string& out, const Json& value);
/// The same without the private members, those whose key begins with "_" (save the keys of a schema's maps
/// of names, "properties", "patternProperties", "$defs" and "definitions", and of the objects in an array
/// there).
void append_public_canonical_json(std::string& out, const Json& value);

/// The canonical form of the JSON value in `text`, or `text` unchanged when it holds none.
std::string canonicalize_json_text(std::string_view text);

/// As `canonicalize_json_text`, but a blank text gives "{}".
std::string canonical_arguments_from_str(std::string_view text);

/// The `arguments` of a tool call, given as JSON text, as a value, or not at all ("{}").
std::string canonical_arguments_text(JsonView arguments);

}  // namespace quilvane
