// A whole answer's reply: read within its limit and decoded, relayed as it is where the client speaks the
// provider's format (a JSON API's answer that is no JSON being no success), else converted, an event stream
// that came without its label folded first into the answer it stands for. Each leaves the request's row.
#pragma once

#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "convert/gemini_to_anthropic_response.h"
#include "net/http.h"
#include "proxy/format_plan.h"
#include "proxy/forwarder.h"
#include "proxy/handlers/reply_conversion.h"
#include "proxy/handlers/reply_recording.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/handlers/request_context.h"
#include "proxy/proxy_error.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

/// The reply to an upstream that answered with a whole body.
Task<Result<ProxyResponse, ProxyError>> reply_with_body(ClientFormat client, RequestContext& request,
                                                        ForwardSuccess served, const RequestFacts& facts,
                                                        Recording& recording, const FormatPlan& plan,
                                                        GeminiShadowTarget shadow);

/// A whole answer in the provider's format converted for the client; where it cannot be, what the
/// upstream said it used is kept for the recording's failure row.
Result<Json, ProxyError> convert_whole_answer(const FormatPlan& plan, ClientFormat client, Json answer,
                                              const RequestFacts& facts, const GeminiShadowTarget& shadow,
                                              std::string_view tag, Recording& recording);

/// The warning that an answer asked for whole came as events without their label and is folded, in the
/// words of the pair's rule; nothing for a pair that has none (a Gemini body is never taken for events).
void warn_of_unlabelled_events(const FormatPlan& plan);

/// A converted whole answer's row, and its reply under the upstream's status: the answer as JSON, with
/// `headers`.
ProxyResponse converted_whole_reply(ClientFormat client, const RequestContext& request, Recording& recording,
                                    unsigned status, net::HttpHeaders headers, const Json& answer);

}  // namespace quilvane::proxy
