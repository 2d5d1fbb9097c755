// Upstreams that answer 2xx and still fail: an Anthropic error object in the body, a failed or cancelled
// Responses response, a stream that opens with an error event. Caught before the first byte reaches the
// client, while the next provider can still be tried. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

struct StartVerdict {
  enum class Kind { Pending, Passed, Failed };
  Kind kind = Kind::Pending;
  std::optional<ProxyError> error;
};

StartVerdict responses_event_verdict(std::string_view event_text);
/// The start of an answer to a streamed request, not yet decoded: events whose first data is JSON (or
/// "[DONE]"), or one JSON answer, pass; a page (anything opening with "<"), a data line that is no JSON or
/// a line that is no event field fails with `ForwardFailed`; too little to tell is pending.
StartVerdict stream_start_verdict(std::string_view text);
StartVerdict responses_body_verdict(std::string_view text);
std::optional<std::string> responses_failure_text(std::string_view text);
std::optional<std::string> anthropic_error_envelope_text(std::string_view text);
/// 16 hex digits of the SHA-256 of the value's canonical text; "absent" for none.
std::string json_digest(const Json* value);

}  // namespace quilvane::proxy
