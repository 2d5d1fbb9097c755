// The proxy's route table: which path and method reach which handler, with what fixed arguments.
#pragma once

#include "base/async.h"
#include "proxy/handlers/proxy_context.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

/// 404 with an empty body for an unknown path; 405 with `Allow` for a known path and a wrong method.
Task<ProxyResponse> dispatch_request(ProxyContext& context, ProxyRequest request);

}  // namespace quilvane::proxy
