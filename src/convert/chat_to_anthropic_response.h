// A whole Chat Completions reply restated as an Anthropic message.
#pragma once

#include "base/json.h"
#include "convert/transform_error.h"

namespace quilvane {

/// Fails only when the reply has no first choice with a message.
ConvertResult<JsonObject> chat_to_anthropic_response(const Json& body);

}  // namespace quilvane
