// Reads one request from bytes as they arrive, within the proxy's limits: the head (at most 1 MiB and
// `kMaxHeaderFields` fields, trailers counted), then the body (at most `kMaxRequestBody`). The server feeds
// it from the socket; a test or the fuzzer can feed it any cut of any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

inline constexpr std::size_t kMaxHeadBytes = 1 << 20;
/// Far more than any tool sends; what is more is refused rather than copied field by field upstream.
inline constexpr std::size_t kMaxHeaderFields = 256;

/// Why a request is refused before it reaches a route: the status and the text of its error reply.
struct RequestRefusal {
  unsigned status = 400;
  std::string message;
};

/// The reply to a refusal: `{"error":{"message","type":"invalid_request_error"}}`.
ProxyResponse refusal_reply(const RequestRefusal& refusal);

class RequestReader {
 public:
  /// Without `with_cases` the names are not kept as written (a connection's later requests go with its
  /// first one's).
  explicit RequestReader(std::size_t body_limit = kMaxRequestBody, bool with_cases = true);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  /// Takes what it can of `bytes` and says how many it used. The rest (part of a head, or a next
  /// pipelined request) is to be offered again, with more behind it.
  std::size_t put(std::string_view bytes);
  /// The connection ended.
  void put_eof();

  bool head_done() const;
  bool done() const;
  /// Set once the bytes can't be a request: 400, 413 for a body past the limit, 431 for a head past its.
  const std::optional<RequestRefusal>& refusal() const;

  /// Once the head is done: the method, target and headers (lower-case names, in order). The body fills
  /// in as it comes.
  const ProxyRequest& request() const;
  /// The names as the client wrote them, in order; empty without `with_cases`.
  const net::OriginalHeaderCases& header_cases() const;
  /// The body's announced length; nothing for a chunked body.
  std::optional<std::uint64_t> content_length() const;
  bool chunked() const;
  bool keep_alive() const;
  /// "Expect: 100-continue" was asked.
  bool expects_continue() const;
  /// Where the rest of a body of announced length may be read straight into, and how much of it is still to
  /// come: the body itself, once its head is done and while nothing waits to be offered by `put`; nothing
  /// otherwise (a chunked body, no body, a refusal).
  std::string* body_room(std::size_t& left);
  /// The last `bytes` of the body were read into its room.
  void body_arrived(std::size_t bytes);
  /// Hands over the request, once done.
  ProxyRequest take();

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace quilvane::proxy
