// Folds a whole event-stream body into the one answer that a request without streaming would have had:
// for upstreams that stream although they were not asked to, with or without saying so in their content
// type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "model/api_format.h"
#include "net/http.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

/// A stream that stopped short of its format's last event: a broken answer, whatever it carried.
ProxyError stream_cut_failure(ApiFormat format);
/// A stream whose events reported an error in place of the answer, in the upstream's words.
ProxyError stream_error_failure(std::string_view why);

/// A Chat Completions stream as one "chat.completion" object. Only the choice of index 0 is gathered.
Result<Json, ProxyError> aggregate_chat_sse(std::string_view body);

/// A Responses stream as its completed response, with the finished output items as its `output`.
Result<Json, ProxyError> aggregate_responses_sse(std::string_view body);

/// A whole Responses stream turned into the Anthropic events that a streaming client would have had, by the
/// same converter, which keeps the client's web search tool and its `max_uses`. Read chunk by chunk, at most
/// `limit` bytes of it.
Task<Result<std::string, ProxyError>> collect_responses_sse_as_anthropic_text(
    net::BodyReader& body, std::optional<std::string> web_search_tool, std::optional<std::uint64_t> max_uses,
    std::size_t limit);

}  // namespace quilvane::proxy
