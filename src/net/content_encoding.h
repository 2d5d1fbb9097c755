// Undoing the content codings of an HTTP body (gzip, deflate, brotli, zstd) without ever holding more than a
// size limit of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

namespace quilvane::net {

struct ContentDecodeError {
  enum class Kind { Corrupt, TooLarge };
  Kind kind;
  /// The decoder's own text, or "解压输出超过上限 {} 字节".
  std::string text;
};

/// The most codings a body may stack. Servers apply one, a proxy in between sometimes a second; each more
/// costs a pass over the whole body, so a long list is an answer built to hold the reader up.
inline constexpr std::size_t kMaxContentCodings = 4;

/// The values of every Content-Encoding header, joined by ", " and lower-cased, or nothing when they name
/// no coding to undo ("identity" and empty pieces do not count). Values with bytes outside visible ASCII are
/// ignored.
std::optional<std::string> content_encoding_of_headers(const HttpHeaders& headers);

/// "gzip", "x-gzip", "deflate", "br", "zstd" or "zst", exactly.
bool is_supported_content_coding(std::string_view token);

/// Undoes the codings of `list` from the last to the first. Nothing when there is nothing to undo or a coding
/// is not supported (the body is then used as it is). More than `limit` bytes of output, at any step, fail;
/// so do more than `kMaxContentCodings` codings, before any is undone.
Result<std::optional<std::string>, ContentDecodeError> decode_content_encoding(std::string_view list,
                                                                               std::string_view body,
                                                                               std::size_t limit = SIZE_MAX);

/// Undoes the codings of a body as it comes, a piece at a time, so that a coded stream reaches its reader
/// as its bytes do.
class ContentDecoder {
 public:
  /// Nothing when the list names nothing to undo or a coding no decoder here knows; more than
  /// `kMaxContentCodings` codings fail. More than `limit` bytes out of one piece fail too.
  static Result<std::unique_ptr<ContentDecoder>, ContentDecodeError> for_codings(
      std::string_view list, std::size_t limit = SIZE_MAX);
  virtual ~ContentDecoder() = default;
  /// Appends what `piece` decodes to.
  virtual Result<void, ContentDecodeError> feed(std::string_view piece, std::string& out) = 0;
  /// After the last piece: fails when the coded body stopped before its end.
  virtual Result<void, ContentDecodeError> finish(std::string& out) = 0;
};

/// Decodes the body as it is read, and drops the headers of its coding, when its codings are all known;
/// true then. A piece that will not decode ends the body with a `Protocol` error.
Result<bool, ContentDecodeError> decode_body_as_it_comes(HttpHeaders& headers,
                                                         std::unique_ptr<BodyReader>& body,
                                                         std::size_t limit = SIZE_MAX);

}  // namespace quilvane::net

template <>
struct fmt::formatter<quilvane::net::ContentDecodeError> : fmt::formatter<std::string_view> {
  auto format(const quilvane::net::ContentDecodeError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.text, context);
  }
};
