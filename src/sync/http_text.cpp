/*
 * Turns HTTP statuses, headers, bodies and request errors into values a caller can show or test.
 * The functions share no state. `declared_length` reads its header through `visible_header`, so a
 * value with an unprintable byte counts as absent before any digit is looked at.
 * `read_body_within` does not consult the declared length: it counts the bytes that arrive.
 */
#include "sync/http_text.h"

#include <fmt/format.h>

#include "base/saturating.h"
#include "base/text.h"

namespace quilvane {

std::string status_with_reason(unsigned status) {
  // Searched from the top for an equal code; one that is not listed, such as 418, falls through to
  // "418 <unknown status code>".
  static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::optional<std::string> visible_header(const net::HttpHeaders& headers, std::string_view name) {
  const auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte gives the same answer whether `char` is signed or not: the first byte of a
    // UTF-8 "é" is 195, above 126, and one such byte rejects the whole value.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return std::string(*value);
}

std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers) {
  auto value = visible_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // One leading plus is accepted, so "+12" reads as 12, while "-5" and "1 2" fail at the digit
  // test.
  if (text == "+" || text == "-") return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so far,
    // a 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (number > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number;
}

Task<Result<std::string, BodyFailure>> read_body_within(net::BodyReader& body, std::uint64_t limit) {
  std::string out;
  while (true) {
    auto chunk = co_await body.next();
    if (!chunk) co_return fail(BodyFailure{false, chunk.error().text});
    if (!*chunk) co_return out;
    // Checked before the chunk is appended, so `out` stays within the limit. With a limit of 10
    // and 6 bytes held, a chunk of 4 fits and one of 5 fails. The saturating sum cannot wrap round
    // to a small number.
    if (saturating_add<std::uint64_t>(out.size(), (*chunk)->size()) > limit)
      co_return fail(BodyFailure{true, ""});
    out += **chunk;
  }
}

RequestReason classify_request_error(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Timeout: return {"请求超时", "request timed out"};
    case net::HttpError::Kind::Connect:
    case net::HttpError::Kind::Tls:
    case net::HttpError::Kind::Proxy:
    case net::HttpError::Kind::ProxyAuth: return {"连接失败", "connection failed"};
    case net::HttpError::Kind::Invalid: return {"请求构造失败", "request build failed"};
    default: return {"网络请求失败", "network request failed"};
  }
}

}  // namespace quilvane
