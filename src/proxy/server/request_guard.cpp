/*
 * Judges a request by its head alone, so that a bad one is turned away before room for its body is
 * reserved. read_head runs the check once the parser has the whole head, and answers any refusal
 * by closing the connection. The hop token ties both directions together: what is appended to an
 * outgoing request is what the check looks for in an incoming one. Field names are compared
 * exactly, which relies on the reader having lowercased them.
 */
#include "proxy/server/request_guard.h"

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"

namespace quilvane::proxy {
namespace {

/// At most this many codings may be stacked on a request body: real clients send one, a few two.
constexpr std::size_t kMaxContentCodings = 2;

/// How many codings a Content-Encoding list names, "identity" and empty pieces not counted.
std::size_t coding_count(const net::HttpHeaders& headers) {
  std::size_t count = 0;
  for (const auto& header : headers) {
    if (header.name != "content-encoding") continue;
    for (std::string_view token : split(header.value, ",")) {
      token = trim(token);
      // Codings add up across repeated fields: "gzip, identity" and then "br" make 2.
      if (!token.empty() && !equals_ignore_case(token, "identity")) ++count;
    }
  }
  return count;
}

}  // namespace

std::string_view own_hop_token() {
  // Built on the first call and kept until the process ends, so the returned view stays valid.
  static const std::string token = new_uuid_simple();
  return token;
}

std::string hop_header_value(std::string_view incoming) {
  incoming = trim(incoming);
  return incoming.empty() ? std::string(own_hop_token()) : fmt::format("{}, {}", incoming, own_hop_token());
}

// The answer path asks this too: paths matched here skip the browser checks and keep their CORS
// response headers, so both change together.
bool is_token_checked_path(std::string_view path) { return path.starts_with("/claude-desktop/"); }

// The first failing check picks the status: a foreign Host gets 403 even if the hop token is
// present.
std::optional<RequestRefusal> check_request_head(std::string_view path, const net::HttpHeaders& headers,
                                                 const ListenPoint& listen) {
  std::size_t hosts = 0;
  for (const auto& header : headers) {
    if (header.name != "host") continue;
    // A second Host is refused even when it repeats the first.
    if (++hosts > 1 || !is_own_host(header.value, listen)) {
      return RequestRefusal{
          403, fmt::format("Refused: the request was not addressed to this proxy (Host {})", header.value)};
    }
  }
  if (!is_token_checked_path(path)) {
    for (const auto& header : headers) {
      if (header.name == "origin") {
        // Only a page of the proxy's own origin may call it; no page of it exists, so in practice none.
        const auto url = Url::parse(header.value);
        const bool ours = url && url->scheme == "http" && url->target() == "/" &&
                          is_own_host(fmt::format("{}:{}", url->host, url->port.value_or(80)), listen);
        if (!ours) {
          return RequestRefusal{
              403, fmt::format("Refused: a request from another site's page (Origin {})", header.value)};
        }
      }
      if (header.name == "sec-fetch-site") {
        const std::string_view site = trim(header.value);
        // "same-site" is refused along with "cross-site".
        if (!equals_ignore_case(site, "same-origin") && !equals_ignore_case(site, "none")) {
          return RequestRefusal{
              403, fmt::format("Refused: a request from another site's page (Sec-Fetch-Site {})", site)};
        }
      }
    }
  }
  for (const auto& header : headers) {
    if (header.name != kHopHeader) continue;
    for (const std::string_view hop : split(header.value, ",")) {
      // Matches at any place in the list, since later hops may have appended their own names.
      if (trim(hop) == own_hop_token()) {
        return RequestRefusal{
            508,
            "Refused: the request came back to this proxy from itself: a provider's address "
            "is the proxy's own listen address"};
      }
    }
  }
  if (coding_count(headers) > kMaxContentCodings) {
    return RequestRefusal{
        413, fmt::format("Request content-encoding stacks more than {} codings", kMaxContentCodings)};
  }
  return std::nullopt;
}

bool is_withheld_response_header(std::string_view name) {
  return starts_with_ignore_case(name, "access-control-");
}

}  // namespace quilvane::proxy
