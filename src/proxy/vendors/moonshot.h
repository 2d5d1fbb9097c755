// Moonshot's request rule: its Chat API refuses a tool schema with `$ref` beside other keys.
#pragma once

#include <string_view>

#include "base/json.h"

namespace quilvane::proxy {

/// For a Chat request converted from Responses: on a Moonshot host, such siblings move into `allOf`.
void shape_moonshot_chat_request(Json& body, std::string_view base_url, std::string_view provider_id);

}  // namespace quilvane::proxy
