// One request as the proxy's routes see it and the answer they give, free of the HTTP library: the server
// parses into these and writes them out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http.h"
#include "net/raw_client.h"

namespace quilvane::proxy {

/// The largest request body the proxy reads, before and after decompression.
inline constexpr std::size_t kMaxRequestBody = 209'715'200;

struct ProxyRequest {
  std::string method;
  /// The path with its query, as the client sent it.
  std::string target;
  /// Lower-case names, in the client's order.
  net::HttpHeaders headers;
  /// The letter case of the first request head of the connection.
  net::OriginalHeaderCases header_cases;
  std::string body;
  /// Triggered when the client closes its connection before it has the whole answer.
  std::stop_token client_gone;

  std::string_view path() const;
  /// Without the "?"; empty when there is none.
  std::string_view query() const;
  bool has_query() const;
};

struct ProxyResponse {
  unsigned status = 200;
  /// Never Content-Length, Transfer-Encoding or Connection: the server sets those.
  net::HttpHeaders headers;
  std::string body;
  /// When set, the body is relayed chunk by chunk from here and `body` is ignored. The next chunk is
  /// pulled only once the previous one is written; dropping the reader ends the upstream transfer.
  std::unique_ptr<net::BodyReader> stream;
  /// For the answer to a HEAD relayed from the provider, which came without its body: the length the
  /// provider gave, the one its GET would have.
  std::optional<std::uint64_t> head_length;

  static ProxyResponse json(unsigned status, std::string body);
  static ProxyResponse empty(unsigned status);
};

}  // namespace quilvane::proxy
