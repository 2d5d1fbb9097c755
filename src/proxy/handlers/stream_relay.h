// A streamed answer relayed to the client chunk by chunk as it comes, converted where the client speaks
// another format, under the app's first-byte and idle limits, its one row written when the relay ends.
//
// A streamed reply is a success row once the chunk with the event its format ends with was written to the
// client, however the connection ends after it, and the client's response ends right there while the
// upstream's connection, its body unread, is dropped. An upstream that breaks off, falls silent, stops short
// of its end or sends an event beyond the limit before that is a failure row with the usage so far, and the
// client gets an error event in its format or, where nothing is converted, a cut connection; a client that
// leaves before the end event is a 499. Every failure row has the status of the answer the client got.
//
// The read that holds the last event is cut just past that event's blank line (`nth_sse_block_end`,
// `convert/sse.h`): what follows it is not the client's.
#pragma once

#include <memory>

#include "base/async.h"
#include "base/result.h"
#include "convert/gemini_to_anthropic_response.h"
#include "proxy/format_plan.h"
#include "proxy/forwarder.h"
#include "proxy/handlers/reply_conversion.h"
#include "proxy/handlers/reply_recording.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/handlers/request_context.h"
#include "proxy/proxy_error.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

/// The response whose stream pulls the upstream's; the relay takes the recording and the facts with it.
Task<Result<ProxyResponse, ProxyError>> relay_stream(ClientFormat client, RequestContext& request,
                                                     ForwardSuccess served,
                                                     std::unique_ptr<RequestFacts> facts,
                                                     Recording& recording, const FormatPlan& plan,
                                                     GeminiShadowTarget shadow);

}  // namespace quilvane::proxy
