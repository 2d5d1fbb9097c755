#include "proxy/server/request_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/json.h"
#include "base/text.h"

namespace quilvane::proxy {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

ProxyResponse refusal_reply(const RequestRefusal& refusal) {
  JsonObject inner;
  inner["message"] = refusal.message;
  inner["type"] = "invalid_request_error";
  JsonObject body;
  body["error"] = std::move(inner);
  return ProxyResponse::json(refusal.status, write_json(body));
}

/// Beast's parser, handing every field and piece of the body to us: no field has a size of its own beyond
/// the head's, and the head is copied once, into the request.
class RequestReader::Parser final : public http::basic_parser<true> {
 public:
  Parser(std::size_t body_limit, bool with_cases) : body_limit_(body_limit), with_cases_(with_cases) {
    eager(true);
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    this->body_limit(body_limit);
  }

  ProxyRequest request;
  net::OriginalHeaderCases cases;
  std::optional<RequestRefusal> refusal;
  bool expects_continue = false;
  /// The bytes handed over are the body's own last ones, read into it already.
  bool in_place = false;

  std::size_t limit() const { return body_limit_; }

  void refuse(unsigned status, std::string message) {
    if (!refusal) refusal = RequestRefusal{status, std::move(message)};
  }

  /// Counts every field, trailers included, against the head's limits.
  bool count_field(std::size_t bytes) {
    ++fields_;
    field_bytes_ += bytes;
    return fields_ <= kMaxHeaderFields && field_bytes_ <= kMaxHeadBytes;
  }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(http::verb, string_view method, string_view target, int, error_code&) override {
    request.method = std::string(method);
    request.target = std::string(target);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code& error) override {
    if (!count_field(name.size() + value.size())) {
      refuse(431, fmt::format("Request header fields too large: more than {} fields or {} bytes",
                              kMaxHeaderFields, kMaxHeadBytes));
      error = http::error::header_limit;
      return;
    }
    if (is_header_done()) return;  // A trailer: counted, never used.
    std::string lower = ascii_lower(std::string_view(name.data(), name.size()));
    if (!check_framing(lower, std::string_view(value.data(), value.size()))) {
      error = http::error::bad_value;
      return;
    }
    if (lower == "expect" &&
        equals_ignore_case(trim(std::string_view(value.data(), value.size())), "100-continue"))
      expects_continue = true;
    // Room for a tool's usual head at once, rather than growing four times on the way there.
    if (request.headers.empty()) {
      if (with_cases_) cases.reserve(16);
      request.headers.reserve(16);
    }
    if (with_cases_) cases.push_back({lower, std::string(name)});
    request.headers.push_back({std::move(lower), std::string(value)});
  }
  void on_header_impl(error_code& error) override {
    if (!transfer_codings_.empty() && content_lengths_ > 0) {
      // Two framings, each read one way by one server and another by the next: the way requests are
      // smuggled past a peer.
      refuse(400, "Malformed HTTP request: both Transfer-Encoding and Content-Length");
    } else if (!transfer_codings_.empty() && transfer_codings_.back() != "chunked") {
      refuse(400, fmt::format("Malformed HTTP request: Transfer-Encoding {} does not end in chunked",
                              join(transfer_codings_, ", ").substr(0, 128)));
    } else if (transfer_codings_.size() > 1) {
      refuse(501, fmt::format("Transfer-Encoding {} is not supported; send the body chunked alone",
                              join(transfer_codings_, ", ").substr(0, 128)));
    }
    if (refusal) error = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // One allocation of the announced size, so the body never grows by copies of itself.
    if (length) request.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_limit_)));
  }
  std::size_t on_body_impl(string_view bytes, error_code&) override {
    if (!in_place) request.body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    request.body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}

  /// Content-Length is one number, in one field; Transfer-Encoding's codings are gathered from all of its.
  bool check_framing(std::string_view name, std::string_view value) {
    if (name == "content-length") {
      const std::string_view digits = trim(value);
      if (++content_lengths_ > 1 || digits.empty() ||
          !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        refuse(400, fmt::format("Malformed HTTP request: Content-Length must be one number, not {}",
                                content_lengths_ > 1 ? "several fields"
                                                     : fmt::format("\"{}\"", value.substr(0, 64))));
        return false;
      }
    } else if (name == "transfer-encoding") {
      for (std::string_view coding : split(value, ",")) {
        coding = trim(coding);
        if (!coding.empty()) transfer_codings_.push_back(ascii_lower(coding));
      }
    }
    return true;
  }

  std::size_t body_limit_;
  bool with_cases_;
  std::size_t content_lengths_ = 0;
  std::vector<std::string> transfer_codings_;
  std::size_t fields_ = 0;
  std::size_t field_bytes_ = 0;
};

RequestReader::RequestReader(std::size_t body_limit, bool with_cases)
    : parser_(std::make_unique<Parser>(body_limit, with_cases)) {}

RequestReader::~RequestReader() = default;

namespace {

RequestRefusal refusal_of(const error_code& error, std::size_t body_limit) {
  if (error == http::error::body_limit)
    return {413, fmt::format("Request body too large: more than {} bytes", body_limit)};
  if (error == http::error::header_limit)
    return {431, fmt::format("Request header fields too large: more than {} bytes", kMaxHeadBytes)};
  return {400, fmt::format("Malformed HTTP request: {}", error.message())};
}

}  // namespace

std::size_t RequestReader::put(std::string_view bytes) {
  Parser& parser = *parser_;
  if (parser.refusal || parser.is_done()) return 0;
  std::size_t used = 0;
  // The parser takes the head only whole, and the body a piece at a time: go on while it moves.
  while (used < bytes.size() && !parser.is_done()) {
    // Within a chunked body the parser wants five bytes at least ("0\r\n\r\n" is the shortest rest of a
    // request there) and asserts so; fewer are kept until more come.
    if (parser.is_header_done() && parser.chunked() && bytes.size() - used < 5) break;
    error_code error;
    const std::size_t taken =
        parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), error);
    used += taken;
    if (error == http::error::need_more) break;
    if (error) {
      RequestRefusal refusal = refusal_of(error, parser.limit());
      parser.refuse(refusal.status, std::move(refusal.message));
      break;
    }
    if (taken == 0) break;
  }
  return used;
}

void RequestReader::put_eof() {
  Parser& parser = *parser_;
  if (parser.refusal || parser.is_done() || !parser.got_some()) return;
  error_code error;
  parser.put_eof(error);
  if (error) parser.refuse(400, fmt::format("Malformed HTTP request: {}", error.message()));
}

bool RequestReader::head_done() const { return parser_->is_header_done(); }
bool RequestReader::done() const { return parser_->is_done() && !parser_->refusal; }
const std::optional<RequestRefusal>& RequestReader::refusal() const { return parser_->refusal; }
const ProxyRequest& RequestReader::request() const { return parser_->request; }
const net::OriginalHeaderCases& RequestReader::header_cases() const { return parser_->cases; }

std::optional<std::uint64_t> RequestReader::content_length() const {
  const auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool RequestReader::chunked() const { return parser_->chunked(); }
bool RequestReader::keep_alive() const { return parser_->keep_alive(); }
bool RequestReader::expects_continue() const { return parser_->expects_continue; }
std::string* RequestReader::body_room(std::size_t& left) {
  Parser& parser = *parser_;
  if (parser.refusal || !parser.is_header_done() || parser.is_done() || parser.chunked()) return nullptr;
  const auto length = parser.content_length_remaining();
  if (!length || *length == 0) return nullptr;
  left = static_cast<std::size_t>(*length);
  return &parser.request.body;
}

void RequestReader::body_arrived(std::size_t bytes) {
  Parser& parser = *parser_;
  const std::string& body = parser.request.body;
  parser.in_place = true;
  const std::size_t used = put(std::string_view(body.data() + body.size() - bytes, bytes));
  parser.in_place = false;
  // The parser takes every byte of a body it has room for; any other answer is a fault of ours.
  if (used != bytes && !parser.refusal) parser.refuse(500, "The proxy lost its place in the request body");
}

ProxyRequest RequestReader::take() { return std::move(parser_->request); }

}  // namespace quilvane::proxy
