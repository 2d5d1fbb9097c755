#include "net/response_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace quilvane::net {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

/// Beast's parser, handing the head and each piece of the body to us.
class ResponseReader::Parser final : public http::basic_parser<false> {
 public:
  HttpResponse head;
  std::string body;

 private:
  using string_view = boost::beast::string_view;
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int, error_code&) override {
    head.status = static_cast<unsigned>(code);
    head.reason = std::string(reason);
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    // Room for a provider's usual head at once, rather than growing four times on the way there.
    if (head.headers.empty()) head.headers.reserve(16);
    head.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override {
    body.append(bytes);
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    body.append(bytes);
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}
};

namespace {

HttpError parse_failure(std::string_view why) {
  return {HttpError::Kind::Protocol, fmt::format("Response parse failed: {}", why)};
}

}  // namespace

ResponseReader::ResponseReader(bool head_request) : parser_(std::make_unique<Parser>()) {
  parser_->eager(true);
  parser_->body_limit(boost::none);
  parser_->header_limit(kMaxResponseHead);
  if (head_request) parser_->skip(true);
}

ResponseReader::~ResponseReader() = default;

Result<std::size_t, HttpError> ResponseReader::put(std::string_view bytes) {
  // Within a chunked body the parser wants five bytes at least ("0\r\n\r\n" is the shortest rest of an
  // answer there) and asserts so; fewer are kept until more come, or the close shows the answer cut off.
  if (parser_->is_header_done() && parser_->chunked() && bytes.size() < 5) {
    needs_more_ = true;
    return 0;
  }
  error_code error;
  const std::size_t used = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), error);
  needs_more_ = error == http::error::need_more;
  if (error && !needs_more_) return fail(parse_failure(error.message()));
  return used;
}

Result<void, HttpError> ResponseReader::put_eof() {
  // Closed before a byte of the answer came.
  if (!parser_->got_some()) return fail(parse_failure("connection closed"));
  error_code error;
  parser_->put_eof(error);
  if (error) return fail(parse_failure(error.message()));
  if (!parser_->is_done()) return fail(parse_failure("connection closed"));
  return {};
}

bool ResponseReader::needs_more() const { return needs_more_; }
bool ResponseReader::got_some() const { return parser_->got_some(); }
bool ResponseReader::head_done() const { return parser_->is_header_done(); }
bool ResponseReader::done() const { return parser_->is_done(); }
bool ResponseReader::keep_alive() const { return parser_->keep_alive(); }
HttpResponse& ResponseReader::head() { return parser_->head; }
std::string& ResponseReader::body() { return parser_->body; }

}  // namespace quilvane::net
