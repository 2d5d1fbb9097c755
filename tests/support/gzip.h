// Bodies compressed as an upstream or a client would send them, for the tests that undo codings.
#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

namespace quilvane::test {

/// `data` in the gzip format, at `level` (1 fastest, 9 smallest).
inline std::string gzip(std::string_view data, int level = 9) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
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

}  // namespace quilvane::test
