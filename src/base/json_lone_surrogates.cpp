/*
 * Reading lets the lexer accept lone halves and reports success only once the root value is read
 * and the lexer finishes. Writing works on the finished JSON text, copying it from the first half
 * onward and turning each three-byte half back into an escape.
 */
#include "base/json_lone_surrogates.h"

#include <fmt/format.h>

#include "base/json/lexer.h"

namespace quilvane {

JsonResult<Json> parse_json_keeping_lone_surrogates(std::string_view text, boost::json::storage_ptr storage,
                                                    bool* kept) {
  json_detail::Lexer lexer(text);
  lexer.keep_lone_surrogates();
  std::optional<Json> value = lexer.read_root(std::move(storage));
  if (!value || !lexer.finish()) return fail(std::move(lexer.error()));
  // Reached only on success: after a failure the caller's flag keeps its earlier value.
  if (kept) *kept = lexer.kept_lone_surrogate();
  return JsonResult<Json>(std::in_place, std::move(*value));
}

void escape_lone_surrogates(std::string& text) {
  // A half's bytes lead with 0xED and a second byte of 0xA0 to 0xBF; a character's never do.
  const auto is_half = [&](std::size_t at) {
    return at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0 &&
           static_cast<unsigned char>(text[at + 1]) <= 0xBF;
  };
  std::size_t at = text.find('\xED');
  while (at != std::string::npos && !is_half(at)) at = text.find('\xED', at + 1);
  if (at == std::string::npos) return;
  std::string escaped(text, 0, at);
  // Each escape takes six characters for three bytes, so the spare 16 cover five halves before the
  // string may grow.
  escaped.reserve(text.size() + 16);
  while (at < text.size()) {
    if (text[at] == '\xED' && is_half(at)) {
      const unsigned half = ((static_cast<unsigned char>(text[at]) & 0x0F) << 12) |
                            ((static_cast<unsigned char>(text[at + 1]) & 0x3F) << 6) |
                            (static_cast<unsigned char>(text[at + 2]) & 0x3F);
      escaped += fmt::format("\\u{:04x}", half);
      at += 3;
    } else {
      escaped += text[at++];
    }
  }
  text = std::move(escaped);
}

}  // namespace quilvane
