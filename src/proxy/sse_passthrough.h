// Relays an event stream to the client unchanged, chunk by chunk as the client takes them, while it bounds
// the wait for the first chunk and the silence between chunks, hands the events that may carry usage to the
// request's collector, and finishes that collector exactly once: at the end, on an error, on a time-out, or
// when the client goes away and the body is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/api_format.h"
#include "net/http.h"
#include "proxy/forwarder.h"
#include "proxy/stream_usage.h"

namespace quilvane::proxy {

struct PassthroughLimits {
  /// Zero: no limit.
  std::chrono::seconds first_byte{0};
  std::chrono::seconds idle{0};
  /// The format of a stream whose answer has not yet been seen to begin: it must begin (an event with
  /// output, an end or an error, by the format's table) within the idle limit from the start of the body,
  /// whatever comments and events without output come before. None: the start was decided already.
  std::optional<ApiFormat> start_of;
  /// Where given, true until the answer is seen to begin: a start that fails, times out or ends before it
  /// leaves it true, so that the relay tells the client in its own format what the status would have said.
  std::shared_ptr<bool> start_open;
};

/// A body reader over `inner`. `cancel` stops a read of `inner` that ran past its limit; `keep_alive` (the
/// request's connection guard) is released when the stream ends or is dropped. A time-out ends the body
/// with the error "流式响应首字节超时" or "流式响应静默期超时", or, for an answer that did not begin in
/// time, with words that say what came instead. A start that shows itself no stream (a page, text, an event
/// whose data is no JSON, one JSON error object) is not handed on: the body ends with a Protocol error in its
/// words; one JSON answer is held until its end and handed on whole once it is judged an answer.
std::unique_ptr<net::BodyReader> timed_sse_passthrough(std::unique_ptr<net::BodyReader> inner,
                                                       std::string tag,
                                                       std::shared_ptr<StreamUsageCollector> collector,
                                                       PassthroughLimits limits, std::function<void()> cancel,
                                                       ActiveConnectionGuard keep_alive = {});

}  // namespace quilvane::proxy
