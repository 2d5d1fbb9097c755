// JSON text, token by token. Both `parse_json` and the record reader are built on it, so they refuse the same
// input with the same words.
#pragma once

#include <memory>

#include <boost/json/value_stack.hpp>

#include "base/json.h"

namespace quilvane::json_detail {

/// Every operation answers false (or `Failed`) once the text is found to be malformed; `error()` then says
/// why.
class Lexer {
 public:
  enum class Next { Item, End, Failed };

  explicit Lexer(std::string_view text);
  /// Reads a lone UTF-16 half in a `\u` escape as U+FFFD instead of refusing the text.
  void replace_lone_surrogates() { lone_surrogates_ = LoneSurrogates::Replaced; }
  /// Reads a lone UTF-16 half in a `\u` escape as the three bytes generalised UTF-8 gives it, which
  /// `escape_lone_surrogates` writes back as the escape (`base/json_lone_surrogates.h`).
  void keep_lone_surrogates() { lone_surrogates_ = LoneSurrogates::Kept; }
  /// Whether a lone half was kept so.
  bool kept_lone_surrogate() const { return kept_lone_surrogate_; }
  /// Refuses an object that gives one key twice, instead of keeping its last value.
  void refuse_repeated_keys() { repeated_keys_refused_ = true; }

  /// Skips white space and gives the next byte without taking it; NUL at the end of the text.
  char peek();
  bool at_end() const { return at_ == end_; }

  bool read_value(Json& out);
  /// The whole text's value, in `storage`'s memory.
  std::optional<Json> read_root(boost::json::storage_ptr storage);

  /// Takes the "[" or "{" that `peek` showed.
  bool open();
  /// Moves to the next element of the open array, or past its end.
  Next next_element(bool first);
  /// Moves to the value of the open object's next member, or past its end. `key` lasts until the next string.
  Next next_member(bool first, std::string_view& key);
  /// Checks that only white space is left.
  bool finish();

  /// Records a message with the current position, unless one is recorded already.
  bool fail(std::string_view message);
  std::string& error() { return error_; }

 private:
  bool push_value(boost::json::value_stack& stack);
  bool push_array(boost::json::value_stack& stack);
  bool push_object(boost::json::value_stack& stack);
  bool push_object_without_repeats(boost::json::value_stack& stack);
  bool push_number(boost::json::value_stack& stack);
  bool skip_digits();
  bool read_literal(std::string_view literal);
  bool read_string(std::string_view& text);
  bool read_escape(char*& out);
  bool read_unicode_escape(char*& out);
  bool read_hex(char32_t& unit);
  Next next_in(char close, bool first);

  const char* begin_;
  const char* at_;
  const char* end_;
  int depth_ = 0;
  /// Where strings are unescaped. Unescaping never grows a string, so the size of the text is enough.
  std::unique_ptr<char[]> scratch_;
  std::string error_;
  enum class LoneSurrogates : std::uint8_t { Refused, Replaced, Kept };
  LoneSurrogates lone_surrogates_ = LoneSurrogates::Refused;
  bool kept_lone_surrogate_ = false;
  bool repeated_keys_refused_ = false;
};

}  // namespace quilvane::json_detail
