#include "formats/env_file.h"

#include <algorithm>

#include "base/text.h"

namespace quilvane::env {
namespace {

struct Assignment {
  std::string_view name;
  std::string_view value;
};

// The name and value of a line, when it is an assignment with a valid name.
std::optional<Assignment> read_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const auto parts = split_once(line, "=");
  if (!parts) return std::nullopt;
  const std::string_view name = trim(parts->first);
  if (!is_valid_name(name)) return std::nullopt;
  return Assignment{name, trim(parts->second)};
}

/// A line end of any reader of these files: Gemini CLI's (`dotenv`, whose pattern is read line by line with
/// JavaScript's line ends) ends a line at U+2028 and U+2029 too, and YAML 1.1 at U+0085.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos ||
         text.find("\u2028") != std::string_view::npos || text.find("\u2029") != std::string_view::npos ||
         text.find("\u0085") != std::string_view::npos;
}

/// Whether `dotenv` reads the value as a quoted one that runs on over the lines after it: a value that
/// opens a quote it does not close is read up to the next such quote anywhere further down the file.
bool opens_quote(std::string_view value) {
  value = trim(value);
  if (value.empty()) return false;
  const char first = value.front();
  if (first != '\'' && first != '"' && first != '`') return false;
  return value.size() == 1 || value.back() != first;
}

Result<void> check_entry(std::string_view name, std::string_view value) {
  if (has_line_break(name) || has_line_break(value)) {
    return fail_message("The .env entry {} holds a line break, which would add lines of its own",
                        debug_quoted(name));
  }
  // The tool's environment ends a value at a zero byte: what follows it would be gone there.
  if (name.contains('\0') || value.contains('\0')) {
    return fail_message("The .env entry {} holds a zero byte, at which the tool's environment cuts it",
                        debug_quoted(name));
  }
  if (opens_quote(value)) {
    return fail_message(
        "The .env entry {} opens a quote it does not close, which would take in the lines after it",
        debug_quoted(name));
  }
  return {};
}

/// Gemini CLI's reader of the file (`dotenv`): one pattern, matched again and again from where the last match
/// ended, in JavaScript's multi-line mode,
///
///   ^\s*(?:export\s+)?([\w.-]+)(?:\s*=\s*?|:\s+?)(\s*'(?:\\'|[^'])*'|\s*"(?:\\"|[^"])*"|\s*`(?:\\`|[^`])*`|[^#\r\n]+)?\s*(?:#.*)?$
///
/// after CR LF and a lone CR became LF. Its value is trimmed, loses the quotes around it, and, double-quoted,
/// reads `\n` and `\r` as line ends. Each step of the pattern is tried in the order the pattern's engine
/// tries it, so that the first match found is the engine's.
class DotenvReader {
 public:
  explicit DotenvReader(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
      const Utf8Char c = decode_utf8(rest);
      rest.remove_prefix(c.size);
      if (c.code_point == '\r') {
        if (rest.starts_with('\n')) rest.remove_prefix(1);
        text_.push_back('\n');
      } else {
        text_.push_back(c.code_point);
      }
    }
  }

  EnvMap read() {
    EnvMap entries;
    for (std::size_t from = 0; from < text_.size();) {
      std::optional<std::size_t> end;
      std::size_t start = from;
      for (; start < text_.size() && !end; ++start) {
        if (!line_start(start)) continue;
        end = line(start);
        // Every line start within the blanks it began with reaches the same place past them, and fails
        // there as this one did: the next to try is beyond them.
        if (!end) start = std::max(start, spaces(start));
      }
      if (!end) break;
      // What the reader's object cannot hold as a member of its own.
      if (std::string key = encode(key_); key != "__proto__")
        entries.insert_or_assign(std::move(key), value());
      from = *end;
    }
    return entries;
  }

 private:
  using Span = std::pair<std::size_t, std::size_t>;

  std::u32string text_;
  Span key_;
  std::optional<Span> value_;

  static bool terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
  /// JavaScript's `\s`.
  static bool space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
  }
  static bool key_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  }

  char32_t at(std::size_t index) const { return index < text_.size() ? text_[index] : 0; }
  bool line_start(std::size_t index) const { return index == 0 || terminator(text_[index - 1]); }
  std::size_t spaces(std::size_t from) const {
    while (from < text_.size() && space(text_[from])) ++from;
    return from;
  }

  /// The end of the match that starts at `from`, where one does.
  std::optional<std::size_t> line(std::size_t from) {
    from = spaces(from);
    if (std::u32string_view(text_).substr(from).starts_with(U"export")) {
      const std::size_t after = from + 6;
      const std::size_t name = spaces(after);
      if (name > after) {
        if (auto end = key(name)) return end;
      }
    }
    return key(from);
  }

  std::optional<std::size_t> key(std::size_t from) {
    std::size_t end = from;
    while (end < text_.size() && key_char(text_[end])) ++end;
    if (end == from) return std::nullopt;
    key_ = {from, end};
    // `\s*=\s*?`: the blanks before the sign are all taken, those after it as few as will do.
    if (const std::size_t sign = spaces(end); at(sign) == '=') {
      for (std::size_t value = sign + 1, last = spaces(sign + 1); value <= last; ++value) {
        if (auto matched = value_then_end(value)) return matched;
      }
    }
    // `:\s+?`
    if (at(end) == ':') {
      for (std::size_t value = end + 2, last = spaces(end + 1); value <= last; ++value) {
        if (auto matched = value_then_end(value)) return matched;
      }
    }
    return std::nullopt;
  }

  std::optional<std::size_t> value_then_end(std::size_t from) {
    const std::size_t quote_at = spaces(from);
    for (const char32_t quote : {U'\'', U'"', U'`'}) {
      if (at(quote_at) != quote) continue;
      // The closing quote: the first one no backslash escapes, then each escaped one before it, the latest
      // first.
      const std::size_t body = quote_at + 1;
      std::size_t unescaped = body;
      while (unescaped < text_.size() &&
             !(text_[unescaped] == quote && (unescaped == body || text_[unescaped - 1] != '\\')))
        ++unescaped;
      std::vector<std::size_t> closings;
      for (std::size_t index = body; index < std::min(unescaped + 1, text_.size()); ++index) {
        if (text_[index] == quote) closings.push_back(index);
      }
      for (auto closing = closings.rbegin(); closing != closings.rend(); ++closing) {
        value_ = Span{from, *closing + 1};
        if (auto end = rest(*closing + 1)) return end;
      }
    }
    // `[^#\r\n]+`, longest first.
    std::size_t plain = from;
    while (plain < text_.size() && text_[plain] != '#' && text_[plain] != '\n' && text_[plain] != '\r')
      ++plain;
    for (std::size_t end = plain; end > from; --end) {
      value_ = Span{from, end};
      if (auto matched = rest(end)) return matched;
    }
    value_.reset();
    return rest(from);
  }

  /// `\s*(?:#.*)?$`
  std::optional<std::size_t> rest(std::size_t from) const {
    for (std::size_t blank = spaces(from) + 1; blank-- > from;) {
      if (at(blank) == '#') {
        std::size_t comment = blank;
        while (comment < text_.size() && !terminator(text_[comment])) ++comment;
        // `.*` runs to the line's end, which is where `$` holds.
        return comment;
      }
      if (blank == text_.size() || terminator(text_[blank])) return blank;
    }
    return std::nullopt;
  }

  std::string encode(Span span) const {
    std::string out;
    for (std::size_t index = span.first; index < span.second; ++index) append_utf8(out, text_[index]);
    return out;
  }

  std::string value() const {
    if (!value_) return {};
    std::size_t begin = value_->first;
    std::size_t end = value_->second;
    while (begin < end && space(text_[begin])) ++begin;
    while (end > begin && space(text_[end - 1])) --end;
    const std::u32string_view value = std::u32string_view(text_).substr(begin, end - begin);
    const bool double_quoted = !value.empty() && value.front() == '"';
    // `/^(['"`])([\s\S]*)\1$/mg`: from each line start of the value, a quote and the last of the same
    // quote that ends a line.
    std::u32string unquoted;
    for (std::size_t index = 0; index < value.size();) {
      const char32_t c = value[index];
      const bool starts = index == 0 || terminator(value[index - 1]);
      if (starts && (c == '\'' || c == '"' || c == '`')) {
        std::optional<std::size_t> closing;
        for (std::size_t last = value.size(); last-- > index + 1;) {
          if (value[last] == c && (last + 1 == value.size() || terminator(value[last + 1]))) {
            closing = last;
            break;
          }
        }
        if (closing) {
          unquoted.append(value.substr(index + 1, *closing - index - 1));
          index = *closing + 1;
          continue;
        }
      }
      unquoted.push_back(c);
      ++index;
    }
    std::string out;
    for (std::size_t index = 0; index < unquoted.size(); ++index) {
      if (double_quoted && unquoted[index] == '\\' && index + 1 < unquoted.size() &&
          (unquoted[index + 1] == 'n' || unquoted[index + 1] == 'r')) {
        out += unquoted[++index] == 'n' ? '\n' : '\r';
        continue;
      }
      append_utf8(out, unquoted[index]);
    }
    return out;
  }
};

/// Whether Gemini CLI reads the written text as the write meant: each variable of `set` as its own line
/// reads, and every other as `before` (its reading of the text the write replaced) had it.
Result<void> check_as_read(const EnvMap& before, std::string_view text, const EnvMap& set) {
  const auto otherwise = [](std::string_view name) {
    return fail_message("Gemini CLI would read the .env variable {} otherwise than it is written",
                        debug_quoted(name));
  };
  const EnvMap after = DotenvReader(text).read();
  for (const auto& [name, value] : set) {
    const EnvMap alone = DotenvReader(name + "=" + value).read();
    const auto meant = alone.find(name);
    if (meant == alone.end()) continue;
    const auto read = after.find(name);
    if (read == after.end() || read->second != meant->second) return otherwise(name);
  }
  for (const auto& [name, value] : after) {
    if (set.contains(name)) continue;
    const auto was = before.find(name);
    if (was == before.end() || was->second != value) return otherwise(name);
  }
  return {};
}

}  // namespace

EnvMap read_as_dotenv(std::string_view text) { return DotenvReader(text).read(); }

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  while (!name.empty()) {
    const Utf8Char c = decode_utf8(name);
    if (c.status != Utf8Char::Status::Valid || (c.code_point != '_' && !is_alphanumeric(c.code_point))) {
      return false;
    }
    name.remove_prefix(c.size);
  }
  return true;
}

EnvMap parse(std::string_view text) {
  EnvMap entries;
  for (std::string_view line : split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto assignment = read_line(line)) {
      entries.insert_or_assign(std::string(assignment->name), std::string(assignment->value));
    }
  }
  return entries;
}

Result<std::string> format(const EnvMap& entries) {
  std::string out;
  for (const auto& [name, value] : entries) TRY(check_entry(name, value));
  for (const auto& [name, value] : entries) {
    if (!out.empty()) out += '\n';
    out += name;
    out += '=';
    out += value;
  }
  TRY(check_as_read({}, out, entries));
  return out;
}

std::optional<std::string> remove_matching_lines(std::string_view text, const EnvMap& entries) {
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (const std::string_view piece : split(text, "\n")) {
    const std::string_view line = trim(piece);
    if (!line.empty() && !line.starts_with('#')) {
      if (const auto parts = split_once(line, "=")) {
        const auto entry = entries.find(trim(parts->first));
        if (entry != entries.end() && entry->second == trim(parts->second)) {
          dropped = true;
          continue;
        }
      }
    }
    kept.push_back(piece);
  }
  if (!dropped) return std::nullopt;
  return join(kept, "\n");
}

EnvFile EnvFile::parse(std::string_view text) {
  EnvFile file;
  file.read_ = std::string(text);
  if (text.find("\r\n") != std::string_view::npos) file.newline_ = "\r\n";
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    Line line;
    if (newline == std::string_view::npos) {
      line.text = std::string(text);
      text = {};
    } else {
      const bool crlf = newline > 0 && text[newline - 1] == '\r';
      line.text = std::string(text.substr(0, crlf ? newline - 1 : newline));
      line.ending = crlf ? "\r\n" : "\n";
      text.remove_prefix(newline + 1);
    }
    if (const auto assignment = read_line(line.text)) line.name = std::string(assignment->name);
    file.lines_.push_back(std::move(line));
  }
  return file;
}

std::string EnvFile::print() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.text;
    out += line.ending;
  }
  return out;
}

std::optional<std::string> EnvFile::get(std::string_view name) const {
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    if (line->name == name) return std::string(read_line(line->text)->value);
  }
  return std::nullopt;
}

EnvMap EnvFile::entries() const { return env::parse(print()); }

Result<std::string> EnvFile::print_checked() const {
  std::string text = print();
  TRY(check_as_read(read_as_dotenv(read_), text, written_));
  return text;
}

Result<void> EnvFile::set(std::string_view name, std::string_view value) {
  TRY(check_entry(name, value));
  if (!is_valid_name(name)) return fail_message("{} is not a valid .env name", debug_quoted(name));
  written_.insert_or_assign(std::string(name), std::string(value));
  std::string text = std::string(name) + "=" + std::string(value);
  const auto last =
      std::find_if(lines_.rbegin(), lines_.rend(), [&](const Line& line) { return line.name == name; });
  if (last != lines_.rend()) {
    last->text = std::move(text);
    const std::size_t keep = static_cast<std::size_t>(std::distance(lines_.begin(), std::prev(last.base())));
    std::vector<Line> kept;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i == keep || lines_[i].name != name) kept.push_back(std::move(lines_[i]));
    }
    lines_ = std::move(kept);
    return {};
  }
  // The new line ends the way the file did: with a line break, or (when the last line had none) without.
  std::string ending = newline_;
  if (!lines_.empty() && lines_.back().ending.empty()) {
    lines_.back().ending = newline_;
    ending.clear();
  }
  lines_.push_back(Line{std::move(text), std::move(ending), std::string(name)});
  return {};
}

Result<void> EnvFile::assign(const EnvMap& entries) {
  // Each name's last line, found in one pass: what `set` and `remove` each look for again.
  std::map<std::string, std::size_t, std::less<>> last;
  for (std::size_t index = 0; index < lines_.size(); ++index) {
    if (lines_[index].name) last.insert_or_assign(*lines_[index].name, index);
  }
  std::vector<const std::pair<const std::string, std::string>*> added;
  std::vector<bool> rewritten(lines_.size(), false);
  for (const auto& entry : entries) {
    const auto& [name, value] = entry;
    const auto found = last.find(name);
    if (found != last.end() && read_line(lines_[found->second].text)->value == value) continue;
    TRY(check_entry(name, value));
    if (!is_valid_name(name)) return fail_message("{} is not a valid .env name", debug_quoted(name));
    written_.insert_or_assign(name, value);
    if (found == last.end()) {
      added.push_back(&entry);
      continue;
    }
    lines_[found->second].text = name + "=" + value;
    rewritten[found->second] = true;
  }
  std::vector<Line> kept;
  kept.reserve(lines_.size() + added.size());
  for (std::size_t index = 0; index < lines_.size(); ++index) {
    Line& line = lines_[index];
    if (line.name) {
      const auto wanted = entries.find(*line.name);
      if (wanted == entries.end()) {
        written_.erase(*line.name);
        continue;
      }
      // A name rewritten keeps its last line alone.
      if (!rewritten[index] && rewritten[last.find(*line.name)->second]) continue;
    }
    kept.push_back(std::move(line));
  }
  lines_ = std::move(kept);
  for (const auto* entry : added) {
    std::string ending = newline_;
    if (!lines_.empty() && lines_.back().ending.empty()) {
      lines_.back().ending = newline_;
      ending.clear();
    }
    lines_.push_back(Line{entry->first + "=" + entry->second, std::move(ending), entry->first});
  }
  return {};
}

bool EnvFile::remove(std::string_view name) {
  if (const auto set = written_.find(name); set != written_.end()) written_.erase(set);
  return std::erase_if(lines_, [&](const Line& line) { return line.name == name; }) > 0;
}

}  // namespace quilvane::env
