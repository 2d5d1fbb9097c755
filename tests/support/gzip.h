// Bodies compressed as an upstream or a client would send them, for the tests that undo codings.
#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

namespace quilvane::test {

/// `data` deflated in the frame `window_bits` names (15 + 16 gzip, 15 zlib, -15 raw deflate), at `level` (1
/// fastest, 9 smallest).
inline std::string deflate_as(std::string_view data, int window_bits, int level = 9) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

/// `data` in the gzip format, at `level`.
inline std::string gzip(std::string_view data, int level = 9) { return deflate_as(data, 15 + 16, level); }

}  // namespace quilvane::test
