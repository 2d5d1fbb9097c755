// One attempt on one provider: the request made into what the provider expects (model, format, URL,
// credentials, headers), sent within the time limits, and the start of the answer checked, so that a failure
// is still a failure while the next provider can be tried.
#pragma once

#include <stop_token>
#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "base/json_index.h"
#include "base/result.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "net/http.h"
#include "net/raw_client.h"
#include "proxy/forwarder.h"
#include "proxy/proxy_error.h"
#include "proxy/upstream/adapter.h"

namespace quilvane::proxy {

inline constexpr std::size_t kUpstreamBodyLimit = 134217728;
inline constexpr std::size_t kStreamPrimingLimit = 262144;

struct AttemptInput {
  const UpstreamAdapter& adapter;
  const RequestForwarder& options;
  AppType app;
  /// The format of the route the client called.
  ApiFormat client;
  std::string_view method;
  const Provider& provider;
  std::string_view path;
  const net::HttpHeaders& headers;
  const net::OriginalHeaderCases& cases;
  std::stop_token stop;
  /// The size of the client's body text: the room the upstream text is given at once. Zero when unknown.
  std::size_t body_size = 0;
  /// Told what the attempt planned, as far as it got, when it is there.
  AttemptReport* report = nullptr;
  /// Another provider would be asked if this one's stream failed at its start: only then is the start held
  /// back from the client until it is decided. Otherwise the stream is handed on as it comes, and the relay
  /// judges it as it passes.
  bool hold_start = true;
  /// The client's body as an index, where no tree of it was made: the body handed over is then null, and
  /// the attempt writes the upstream body from the index where it changes no more than the model, else
  /// parses the index's text.
  const JsonIndex* index = nullptr;
  /// What the steps before the attempt (the optimisers) changed of the index.
  std::span<const JsonIndexEdit> index_edits;
  /// The record `provider` is, by which the server keeps what it read of it; none: read afresh.
  const std::shared_ptr<const Provider>* record = nullptr;
  /// The body holds a lone UTF-16 half in a `\u` escape: the upstream text writes it back as the escape.
  bool lone_surrogates = false;
};

/// Takes the body by value: the loop hands each attempt its own copy, or the original for the last one.
Task<Result<UpstreamResponse, ProxyError>> send_to_provider(const AttemptInput& input, Json body);

/// Where an upstream for Claude clients needs an API format other than its own: the Copilot vendor rule.
bool responses_request_path(std::string_view path);

}  // namespace quilvane::proxy
