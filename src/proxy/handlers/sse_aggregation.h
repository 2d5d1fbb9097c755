// Folds a whole event-stream body, already in memory, into the one JSON answer that a request without
// streaming would have had: for upstreams that stream although they were not asked to, with or without
// saying so in their content type.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

/// A Chat Completions stream as one "chat.completion" object. Only the choice of index 0 is gathered.
Result<Json, ProxyError> aggregate_chat_sse(std::string_view body);

/// A Responses stream as its completed response, with the finished output items as its `output`.
Result<Json, ProxyError> aggregate_responses_sse(std::string_view body);

}  // namespace quilvane::proxy
