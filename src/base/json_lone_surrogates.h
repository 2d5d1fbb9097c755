// A lone UTF-16 half in a `\u` escape (`"\ud83d"` alone): JSON's grammar allows it, and a client writes one
// where it cuts a long text inside a character. The proxy carries it on: read into the three bytes that
// generalised UTF-8 gives the half (which no valid text holds), and written back as the escape it came as.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

/// `parse_json`, each lone half kept as its three bytes; `kept` tells whether there was one.
JsonResult<Json> parse_json_keeping_lone_surrogates(std::string_view text, boost::json::storage_ptr storage,
                                                    bool* kept = nullptr);

/// Puts back, in a JSON text, the escape of each lone half kept as its three bytes.
void escape_lone_surrogates(std::string& text);

}  // namespace quilvane
