// Any bytes as an upstream's answer, as a server could send them: status lines, heads of any size and
// count, chunked framing and trailers, Content-Length beside Transfer-Encoding, bodies that end at the close,
// and bodies in any stack of codings. The reader must read or refuse them, never crash, and read the same
// whatever the cuts the bytes arrive in; the decoders stay within their limits and their cap on codings.
//
// The first byte chooses the cuts and whether the answer is to a HEAD; the rest is what the upstream sends.
#include <cstdlib>

#include "base/text.h"
#include "net/content_encoding.h"
#include "net/response_reader.h"

namespace quilvane::net {
namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

/// What a reader made of some bytes, to compare one way of feeding it with another.
struct Outcome {
  bool done = false;
  bool failed = false;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool operator==(const Outcome&) const = default;
};

/// Feeds `bytes` in pieces of `cut` (all at once for 0), as the raw client does: what the reader leaves is
/// offered again with more behind it, and the body is taken as it comes.
Outcome read_answer(std::string_view bytes, std::size_t cut, bool head_request) {
  ResponseReader reader(head_request);
  Outcome outcome;
  std::string input;
  std::size_t offered = 0;
  while (!reader.done()) {
    if (offered == bytes.size()) {
      outcome.failed = !reader.put_eof();
      break;
    }
    const std::size_t piece = cut == 0 ? bytes.size() : std::min(cut, bytes.size() - offered);
    input.append(bytes.substr(offered, piece));
    offered += piece;
    bool failed = false;
    while (!input.empty() && !reader.done()) {
      const auto used = reader.put(input);
      if (!used) {
        check(used.error().text.starts_with("Response parse failed: "));
        failed = true;
        break;
      }
      check(*used <= input.size());
      input.erase(0, *used);
      outcome.body += std::exchange(reader.body(), {});
      if (reader.needs_more() || *used == 0) break;
    }
    if (failed) {
      outcome.failed = true;
      break;
    }
  }
  outcome.body += std::exchange(reader.body(), {});
  outcome.done = reader.done() && !outcome.failed;
  if (!outcome.done) {
    // Where the two feedings part is only in how far they got: a failure is a failure.
    outcome.headers.clear();
    outcome.body.clear();
    return outcome;
  }
  outcome.status = reader.head().status;
  if (head_request) check(outcome.body.empty());
  for (const auto& header : reader.head().headers) {
    check(header.name.size() + header.value.size() <= kMaxResponseHead);
    outcome.headers.emplace_back(header.name, header.value);
  }
  return outcome;
}

}  // namespace
}  // namespace quilvane::net

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  using namespace quilvane::net;
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 64;
  const bool head_request = data[0] >= 0xF0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small limit, so that the fuzzer meets it often.
  constexpr std::size_t kLimit = 1 << 16;

  const Outcome whole = read_answer(bytes, 0, head_request);
  const Outcome cut_up = read_answer(bytes, cut, head_request);
  check(whole.done == cut_up.done);
  if (!whole.done) return 0;
  check(whole == cut_up);

  HttpHeaders headers;
  for (const auto& [name, value] : whole.headers) headers.push_back({name, value});
  if (const auto codings = content_encoding_of_headers(headers)) {
    const auto decoded = decode_content_encoding(*codings, whole.body, kLimit);
    if (decoded && *decoded) check((*decoded)->size() <= kLimit);
    std::size_t stacked = 0;
    for (std::string_view token : split(*codings, ",")) {
      token = trim(token);
      stacked += !token.empty() && token != "identity";
    }
    if (stacked > kMaxContentCodings) check(!decoded);
  }
  return 0;
}
