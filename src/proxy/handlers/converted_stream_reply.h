// One answer for a client that asked for one, from an upstream that streamed in another format: its events
// read whole within the app's time limit for a whole answer, converted and folded into the one reply.
#pragma once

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

Task<Result<ProxyResponse, ProxyError>> aggregate_converted_stream(
    ClientFormat client, RequestContext& request, ForwardSuccess served, const RequestFacts& facts,
    const GeminiShadowTarget& shadow, Recording& recording, const FormatPlan& plan);

}  // namespace quilvane::proxy
