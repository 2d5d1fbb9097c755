// Tool schemas for Moonshot (Kimi) Chat endpoints, which refuse "$ref" beside other keywords: such a "$ref"
// moves into an "allOf" of the same schema object.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace quilvane {

bool is_moonshot_host(std::string_view base_url);

/// Gives the number of function tools whose parameter schema changed.
std::size_t fix_moonshot_tool_schemas(Json& body);

}  // namespace quilvane
