// A YAML document as a value and back: the reader that every YAML file of the tools goes through, and the
// block-style writer whose text that reader takes back as the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quilvane::yaml {

/// Reads a YAML document into a value: mappings keep their key order, aliases and merge keys are resolved,
/// and plain scalars take the core schema's types (null, booleans, integers, floats), quoted ones stay
/// strings. Blank text is an empty mapping. The error is the reader's message.
Result<Json, std::string> parse(std::string_view text);

/// Block-style YAML with two blanks a level, sequence items at the indentation of their key, and strings
/// quoted wherever a plain scalar would read as another type. Ends with a line break.
std::string write(const Json& value);

/// The core schema's reading of a plain scalar: null, a boolean, an integer or a float; none for a string.
/// The writer quotes a string wherever this would read it as another type.
std::optional<Json> typed_plain_scalar(std::string_view text);

}  // namespace quilvane::yaml
