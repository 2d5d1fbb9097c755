// `.env` files: lines of a name, "=" and a value, read plainly (no quotes or `export` are interpreted).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quilvane::env {

/// Names to values, in byte order of the names.
using EnvMap = std::map<std::string, std::string, std::less<>>;

/// A name is "_" and letters or digits (any alphabetic or numeric character).
bool is_valid_name(std::string_view name);

/// The entries of a text: lines split at line feeds (a carriage return before one dropped) and trimmed;
/// blank lines, "#" comments, lines without "=" and lines with an invalid name are skipped; names and values
/// are trimmed; the last of a repeated name wins.
EnvMap parse(std::string_view text);

/// The entries as Gemini CLI's reader (`dotenv`) reads the text: names of ASCII letters, digits, "_", "."
/// and "-", an optional `export`, "=" or ":", values quoted over lines or plain up to a " #" comment, and its
/// line ends (LF, CR, U+2028, U+2029) where its pattern ends a line.
EnvMap read_as_dotenv(std::string_view text);

/// One "name=value" line per entry in name order, joined by line feeds, without a final one. Refuses a name
/// or value holding a line end of any reader of these files (CR, LF, U+0085, U+2028, U+2029), which would
/// add lines of its own, or a zero byte, at which the tool's environment cuts the value, a value that opens a
/// quote it does not close, which a reader that honours quotes reads on over the lines after it, and a text
/// that Gemini CLI's reader (`read_as_dotenv`) reads otherwise than each line does alone.
Result<std::string> format(const EnvMap& entries);

/// Leaves out every line whose trimmed name and value equal an entry of `entries`; every other line keeps its
/// bytes and line ending. None when no line matched.
std::optional<std::string> remove_matching_lines(std::string_view text, const EnvMap& entries);

/// A `.env` text kept line by line, so that setting a variable changes only its own line and comments, blank
/// lines and order survive.
class EnvFile {
 public:
  static EnvFile parse(std::string_view text);

  std::string print() const;
  /// The value of the last line of that name.
  std::optional<std::string> get(std::string_view name) const;
  EnvMap entries() const;
  /// `print`, read again as Gemini CLI reads it: each variable `set` as its own line reads, every other as
  /// in the text parsed. Fails naming a variable that would read otherwise.
  Result<std::string> print_checked() const;
  /// Rewrites the last line of the name (earlier ones are dropped), or appends a line. Refuses a name that
  /// is not valid and a value that `format` refuses.
  Result<void> set(std::string_view name, std::string_view value);
  /// Drops every line of the name; false when there was none.
  bool remove(std::string_view name);
  /// Makes the file hold `entries` and no other variable, in one pass: the lines of a name it lacks go, and
  /// each variable whose last line reads another value is `set`. Fails as `set` does, naming the first.
  Result<void> assign(const EnvMap& entries);

 private:
  struct Line {
    std::string text;    ///< without its line ending
    std::string ending;  ///< "\n", "\r\n", or empty for a last line without one
    std::optional<std::string> name;
  };
  std::vector<Line> lines_;
  std::string newline_ = "\n";
  std::string read_;
  EnvMap written_;
};

}  // namespace quilvane::env
