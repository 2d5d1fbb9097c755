/*
 * Takes in an upstream's reply body and prepares what is passed on or logged about it. A body is
 * read up to `kMaxUpstreamBody`, then its content coding is undone under the same limit, before
 * other code parses it. Separate helpers pick the headers a client may get and describe a body by
 * type, coding, size and kind, so that logs and errors can tell what arrived without quoting it.
 * The functions share no state beyond constants.
 */
#include "proxy/handlers/reply_body.h"

#include <algorithm>

#include "base/text.h"
#include "net/content_encoding.h"
#include "proxy/upstream/headers.h"

namespace quilvane::proxy {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// `body_kind` looks for binary characters in this many characters at most, so the cost stays
// bounded for a large body; one further on goes unnoticed.
constexpr std::size_t kSampleChars = 4096;
// The part of the sample kept as text, for the tests on how the body opens.
constexpr std::size_t kHeadChars = 256;

// A fixed ASCII set, independent of the locale; bytes of a multi-byte character don't match,
// whether `char` is signed or not.
bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// Byte-order marks and white space, in any order: a body that opens with them is read as what follows.
std::string_view skip_marks_and_space(std::string_view body) {
  // One mark or one byte goes per turn, so mixed openings work: a newline, a mark, a space and
  // then "data:" leave "data:".
  for (;;) {
    if (body.starts_with(kByteOrderMark)) {
      body.remove_prefix(kByteOrderMark.size());
    } else if (!body.empty() && is_white_space(body.front())) {
      body.remove_prefix(1);
    } else {
      return body;
    }
  }
}

std::optional<std::string_view> visible_value(const net::HttpHeaders& headers, std::string_view name) {
  const auto value = net::find_header(headers, name);
  // These values end up in log lines and error messages, so one with control characters or
  // non-ASCII bytes counts as absent.
  if (!value || !std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
    return std::nullopt;
  return value;
}

/// A character that only a binary or still-encoded body would hold.
bool is_binary_char(char32_t c) {
  return c == 0xFFFD || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
}

// The order of the tests decides mixed cases: an HTML page with a stray bad byte is still "html",
// since the tags are tried before `binary`. "json-like" rests on the first character alone;
// nothing is parsed.
std::string_view body_kind(std::string_view body) {
  const std::string_view trimmed = skip_marks_and_space(body);
  if (trimmed.empty()) return "empty";
  if (looks_like_sse(trimmed)) return "sse";
  std::string head;
  bool binary = false;
  std::size_t chars = 0;
  for (std::string_view rest = trimmed; !rest.empty() && chars < kSampleChars; ++chars) {
    const Utf8Char next = decode_utf8(rest);
    // Bytes that aren't valid UTF-8 become U+FFFD, which `is_binary_char` counts as binary.
    const char32_t c = next.status == Utf8Char::Status::Valid ? next.code_point : char32_t{0xFFFD};
    binary = binary || is_binary_char(c);
    if (chars < kHeadChars) {
      if (c < 0x80) {
        // Lower case, so that "<!DOCTYPE HTML" matches the tags below.
        head += ascii_lower(rest.front());
      } else {
        append_utf8(head, c);
      }
    }
    rest.remove_prefix(next.size);
  }
  for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<body"})
    if (head.starts_with(tag)) return "html";
  if (binary) return "binary-or-encoded";
  if (head.starts_with('{') || head.starts_with('[')) return "json-like";
  return "text";
}

}  // namespace

/// The upstream's headers as the client may see them: no hop-by-hop headers, nor the framing that the
/// server writes itself.
net::HttpHeaders upstream_headers_for_client(const net::HttpHeaders& upstream, bool body_rewritten) {
  const auto named_one_of = [](std::string_view name, const auto& names) {
    return std::ranges::any_of(names,
                               [&](std::string_view other) { return equals_ignore_case(name, other); });
  };
  // The names a visible `connection` value lists are hop-by-hop too; a value with other bytes names none.
  std::vector<std::string_view> named;
  // With "connection: close, X-Foo", a header named "x-foo" is dropped as well. The names are
  // views into `upstream`, which outlives them.
  for (const auto& header : upstream) {
    if (!equals_ignore_case(header.name, "connection") || !is_visible_header_value(header.value)) continue;
    for (const auto piece : split(header.value, ",")) {
      if (is_valid_header_name(trim(piece))) named.push_back(trim(piece));
    }
  }
  // Hop-by-hop, or the server's own framing.
  static constexpr std::string_view kHopByHop[] = {"connection",
                                                   "keep-alive",
                                                   "proxy-authenticate",
                                                   "proxy-authorization",
                                                   "proxy-connection",
                                                   "te",
                                                   "trailer",
                                                   "trailers",
                                                   "transfer-encoding",
                                                   "upgrade",
                                                   "content-length"};
  // These describe the body as the upstream sent it. They go when the body was rewritten, and stay
  // otherwise, since the client needs them to read the same bytes.
  static constexpr std::string_view kBodyHeaders[] = {"content-type", "content-encoding"};
  net::HttpHeaders kept;
  kept.reserve(upstream.size());
  for (const auto& header : upstream) {
    if (named_one_of(header.name, kHopByHop) || named_one_of(header.name, named)) continue;
    if (body_rewritten && named_one_of(header.name, kBodyHeaders)) continue;
    // Repeated headers are kept one by one in their order; merging them would break `set-cookie`.
    kept.push_back({ascii_lower(header.name), header.value});
  }
  return kept;
}

std::optional<std::string_view> response_content_type(const net::HttpHeaders& headers) {
  return visible_value(headers, "content-type");
}

bool looks_like_sse(std::string_view body) {
  const std::string_view rest = skip_marks_and_space(body);
  // A lone ":" opens a comment line in an event stream, which some servers send first. This is a
  // test of the opening alone: plain text that starts with "id:" passes too.
  return std::ranges::any_of(std::initializer_list<std::string_view>{"data:", "event:", "id:", "retry:", ":"},
                             [&](std::string_view field) { return rest.starts_with(field); });
}

// The size is that of the bytes passed in, so it is the decoded size if the caller has undone the
// coding.
std::string describe_body_for_log(const net::HttpHeaders& headers, std::string_view body) {
  return fmt::format(
      "(content-type: {}; content-encoding: {}; body-bytes: {}; body-kind: {}; content omitted)",
      visible_value(headers, "content-type").value_or("<none>"),
      visible_value(headers, "content-encoding").value_or("<none>"), body.size(), body_kind(body));
}

ProxyError transform_error_with_body(const ProxyError& error, const net::HttpHeaders& headers,
                                     std::string_view body) {
  // The result is a transform error again, so one of that kind gives its bare message; another
  // kind is lost in the change, and its full text is used instead.
  const std::string text = error.is(ProxyError::Kind::TransformError) ? error.message : error.text();
  return ProxyError::transform(fmt::format("{} {}", text, describe_body_for_log(headers, body)));
}

ProxyError parse_error_with_body(std::string_view what, std::string_view cause,
                                 const net::HttpHeaders& headers, std::string_view body) {
  return ProxyError::transform(fmt::format("{}: {} {}", what, cause, describe_body_for_log(headers, body)));
}

Task<Result<std::string, ProxyError>> read_upstream_body(net::BodyReader& body) {
  auto bytes = co_await net::read_body(body, kMaxUpstreamBody);
  if (bytes) co_return std::move(*bytes);
  // Kept apart from other read failures, so that the client's status and code can tell the two.
  if (bytes.error().kind == net::HttpError::Kind::TooLarge)
    co_return fail(ProxyError::too_large(kMaxUpstreamBody));
  ProxyError failed =
      ProxyError::forward_failed(fmt::format("Failed to read response body: {}", bytes.error()));
  // The reader's own judgement of the failure is preferred; the general one fills in where it made
  // none.
  failed.told = bytes.error().judged.value_or(failure_told(Told::ProxyBrokeOff));
  co_return fail(std::move(failed));
}

// True means `bytes` now holds the decoded body; false means it was left as it came. The headers
// aren't changed, so a caller that passes on a decoded body must drop `content-encoding` itself,
// as `upstream_headers_for_client` does when told of a rewrite.
Result<bool, ProxyError> decode_upstream_body_or_fail(const net::HttpHeaders& upstream, std::string& bytes) {
  const auto coding = net::content_encoding_of_headers(upstream);
  if (!coding) return false;
  // The limit is applied again because a body that was within it when read can grow many times
  // over when unpacked.
  auto decoded = net::decode_content_encoding(*coding, bytes, kMaxUpstreamBody);
  if (!decoded) {
    if (decoded.error().kind == net::ContentDecodeError::Kind::TooLarge)
      return fail(ProxyError::too_large(kMaxUpstreamBody));
    return fail(
        ProxyError::forward_failed(fmt::format("上游响应解压失败 ({}): {}", *coding, decoded.error())));
  }
  // The decoder gave no error but no text either, so the body stays as it is.
  if (!*decoded) return false;
  bytes = std::move(**decoded);
  return true;
}

}  // namespace quilvane::proxy
