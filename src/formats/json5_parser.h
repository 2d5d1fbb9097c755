// The reader of JSON5 texts behind `Document::parse`.
#pragma once

#include <string>
#include <string_view>

#include "formats/json5_document.h"

namespace quilvane::json5 {

/// The document a text holds, or where and why it does not read.
Result<Document, std::string> read_document(std::string_view text);
/// Whether a key can be written without quotes: an identifier of ASCII letters, digits, `_` and `$`.
bool is_ascii_identifier(std::string_view name);

}  // namespace quilvane::json5
