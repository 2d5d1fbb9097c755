// Any bytes into the proxy's HTTP front, as a client could send them: request lines, heads of any size and
// count, chunked framing and trailers, Content-Length beside Transfer-Encoding, pipelined requests, and
// bodies in every coding. The reader must refuse or read them, never crash, and read the same whatever the
// cuts the bytes arrive in; what it reads passes the head checks and the decoders within their limits.
//
// The first byte chooses the cuts; the rest is what the client sends.
#include <cstdlib>

#include "net/content_encoding.h"
#include "proxy/server/request_guard.h"
#include "proxy/server/request_reader.h"

namespace quilvane::proxy {
namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

/// What a reader made of some bytes, to compare one way of feeding it with another.
struct Outcome {
  bool done = false;
  unsigned refused = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t used = 0;

  bool operator==(const Outcome&) const = default;
};

/// Feeds `bytes` in pieces of `cut` (all at once for 0), keeping what the reader leaves, as the server does.
Outcome read_one(std::string_view bytes, std::size_t cut, std::size_t limit) {
  RequestReader reader(limit);
  std::string input;
  std::size_t offered = 0;
  std::size_t used = 0;
  while (!reader.done() && !reader.refusal()) {
    if (offered == bytes.size()) {
      reader.put_eof();
      break;
    }
    const std::size_t piece = cut == 0 ? bytes.size() : std::min(cut, bytes.size() - offered);
    input.append(bytes.substr(offered, piece));
    offered += piece;
    const std::size_t taken = reader.put(input);
    check(taken <= input.size());
    used += taken;
    input.erase(0, taken);
  }
  Outcome outcome;
  outcome.done = reader.done();
  if (const auto& refusal = reader.refusal()) {
    check(refusal->status == 400 || refusal->status == 413 || refusal->status == 431 ||
          refusal->status == 501);
    check(!refusal->message.empty());
    outcome.refused = refusal->status;
    return outcome;
  }
  if (!outcome.done) return outcome;
  const ProxyRequest& request = reader.request();
  check(request.headers.size() <= kMaxHeaderFields);
  check(request.body.size() <= limit);
  check(reader.header_cases().size() == request.headers.size());
  outcome.method = request.method;
  outcome.target = request.target;
  for (const auto& header : request.headers) outcome.headers.emplace_back(header.name, header.value);
  outcome.body = request.body;
  outcome.used = used;
  return outcome;
}

}  // namespace
}  // namespace quilvane::proxy

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  using namespace quilvane::proxy;
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small body limit, so that the fuzzer meets it often.
  constexpr std::size_t kLimit = 1 << 16;

  // Pipelined requests: each read from where the last ended, in one go and in small cuts alike.
  for (int requests = 0; requests < 8 && !bytes.empty(); ++requests) {
    const Outcome whole = read_one(bytes, 0, kLimit);
    const Outcome cut_up = read_one(bytes, cut, kLimit);
    check(whole == cut_up);
    if (!whole.done) break;

    net::HttpHeaders headers;
    for (const auto& [name, value] : whole.headers) headers.push_back({name, value});
    const std::string_view path = std::string_view(whole.target).substr(0, whole.target.find('?'));
    const ListenPoint listen{"127.0.0.1", 15721};
    const auto refusal = check_request_head(path, headers, listen);
    if (refusal) check(refusal->status == 403 || refusal->status == 413);
    if (!refusal) {
      if (const auto codings = net::content_encoding_of_headers(headers)) {
        const auto decoded = net::decode_content_encoding(*codings, whole.body, kLimit);
        if (decoded && *decoded) check((*decoded)->size() <= kLimit);
      }
    }
    check(whole.used > 0 && whole.used <= bytes.size());
    bytes.remove_prefix(whole.used);
  }
  return 0;
}
