// The request's body as the pipeline takes it in: its content coding undone where the route accepts one,
// then read once, into an index of where each value lies in its text (where the attempt can write the
// upstream body from it) or into a tree in memory of its own.
#pragma once

#include <memory>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "base/json_index.h"
#include "base/result.h"
#include "net/http.h"
#include "proxy/proxy_error.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

struct ApiRoute;

/// What the intake read of a request's body: its text, and either its tree or, for a route whose body the
/// attempt can write from an index, the index with the few members the context and the reply read, each
/// parsed alone.
struct Intake {
  std::shared_ptr<const std::string> text;
  Json body;
  std::shared_ptr<const JsonIndex> index;
  /// A string holds a lone UTF-16 half in a `\u` escape, kept as `base/json_lone_surrogates.h` keeps it.
  bool lone_surrogates = false;
};

/// Takes the request's body into an `Intake`, as an index where `indexed` and the index accepts the text,
/// else as a tree. Undoing a coding or reading a large body takes a while: a worker does it, never the I/O
/// thread.
Task<Result<Intake, ProxyError>> read_request_body(ProxyRequest& request, const ApiRoute& route,
                                                   bool indexed);

/// Of a body taken in as an index, what the reply's converters read of its tools, in memory of its own:
/// "tool_choice", and of each tool its name, type and use limit and its schema's property names and required
/// ones.
Json tool_members_read_alone(const JsonIndex& index);

/// The request body with its content coding undone, within `kMaxRequestBody`; the coding headers go.
Result<std::string, ProxyError> decompress_request_body(net::HttpHeaders& headers, std::string body);

}  // namespace quilvane::proxy
