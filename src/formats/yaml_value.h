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

/// YAML 1.1's reading of a plain scalar, as PyYAML resolves it: null, a boolean (yes, no, on, off too), an
/// integer (octal by a leading 0, hexadecimal, binary, base 60), a float (base 60 too), or a timestamp, which
/// no value here holds and reads as `{"timestamp": text}`; none for a string. The writer quotes a string
/// wherever this would read it as another type.
std::optional<Json> yaml11_plain_scalar(std::string_view text);

/// The document as a YAML 1.1 reader reads it: plain scalars by `yaml11_plain_scalar`. A text that holds a
/// character such a reader takes for a line break (U+0085, U+2028, U+2029) is refused.
Result<Json, std::string> parse_yaml11(std::string_view text);

/// Whether `read` is what a writer of `meant` meant: the same texts, switches and nulls at the same places,
/// and a number wherever it wrote one.
bool reads_as(const Json& meant, const Json& read);

}  // namespace quilvane::yaml
