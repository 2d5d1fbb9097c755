// Debug lines of the forwarder that say enough to tell why a prompt cache missed or where an answer came
// from, without a byte of the request's or the answer's content. Callers build them only while debug
// logging is on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http.h"

namespace quilvane::proxy {

/// One entry per distinct header name, in the headers' order: "name=v1|v2" for the names that help trace
/// a request (ids, rate limits, type, length, coding), the bare name for any other.
std::vector<std::string> format_logged_response_headers(const net::HttpHeaders& headers);

/// Those entries sorted, as "[a, b=1, c]".
std::string logged_headers_text(const net::HttpHeaders& headers);

struct CacheTraceInput {
  std::string_view app;
  std::string_view provider_id;
  /// Already free of secrets.
  std::string_view endpoint;
  std::string_view api_format;  ///< "native" when the request goes in the client's own format.
  bool session_client_provided = false;
  const Json& body;
};

/// "[CacheTrace] …": digests of the parts of the final body that decide a prompt cache hit.
std::string cache_trace_line(const CacheTraceInput& input);
/// Writes that line at debug level; builds nothing while debug logging is off.
void log_cache_trace(const CacheTraceInput& input);

}  // namespace quilvane::proxy
