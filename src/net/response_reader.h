// Reads one HTTP/1.1 answer of an upstream from bytes as they arrive: the head (at most 64 KiB), then the
// body a piece at a time, of any length. The raw client feeds it from its connection; a test or the fuzzer
// can feed it any cut of any bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

namespace quilvane::net {

inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

class ResponseReader {
 public:
  /// `head_request`: the answer to a HEAD has no body, whatever its head announces.
  explicit ResponseReader(bool head_request = false);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  /// Takes what it can of `bytes` and says how many it used: a head only whole, a body as it comes. The
  /// rest is to be offered again with more behind it. Fails ("Response parse failed: …") once the bytes
  /// can't be an answer.
  Result<std::size_t, HttpError> put(std::string_view bytes);
  /// The connection closed: a body without a length ends here; anything else unfinished was cut off.
  Result<void, HttpError> put_eof();

  /// The last `put` stopped for want of more bytes.
  bool needs_more() const;
  bool got_some() const;
  bool head_done() const;
  bool done() const;
  bool keep_alive() const;
  /// Once the head is done: the status, reason and headers as the upstream wrote them (no body reader).
  HttpResponse& head();
  /// The body read and not yet taken.
  std::string& body();

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  bool needs_more_ = false;
};

}  // namespace quilvane::net
