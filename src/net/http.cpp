/*
 * Looks headers up without regard to letter case and moves bodies through the pull interface both
 * ways: a list of strings becomes a reader, and a reader is drained into one string. The lookups
 * return views into the caller's `HttpHeaders`, which must outlive the results.
 */
#include "net/http.h"

#include "base/text.h"

namespace quilvane::net {
namespace {

class ChunkList final : public BodyReader {
 public:
  explicit ChunkList(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  Task<Result<std::optional<std::string>, HttpError>> next() override {
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return std::move(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (equals_ignore_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HttpHeader& header : headers) {
    if (equals_ignore_case(header.name, name)) values.push_back(header.value);
  }
  return values;
}

Task<Result<std::string, HttpError>> read_body(BodyReader& body, std::size_t limit) {
  std::string whole;
  while (true) {
    std::optional<std::string> chunk = CO_TRY(co_await body.next());
    if (!chunk) co_return whole;
    // Subtracting cannot wrap, because `whole` never grows past `limit`; adding the two sizes
    // could. With a limit of 10 and 8 bytes held, a chunk of 2 passes and one of 3 fails.
    if (chunk->size() > limit - whole.size()) {
      co_return fail(HttpError{HttpError::Kind::TooLarge, fmt::format("body exceeds {} bytes", limit)});
    }
    // A body that comes in one piece, as a whole answer handed on from the start check does, is not copied.
    if (whole.empty()) {
      whole = std::move(*chunk);
    } else {
      whole += *chunk;
    }
  }
}

std::unique_ptr<BodyReader> body_from_chunks(std::vector<std::string> chunks) {
  return std::make_unique<ChunkList>(std::move(chunks));
}

}  // namespace quilvane::net
