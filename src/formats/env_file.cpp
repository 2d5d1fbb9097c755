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
  if (opens_quote(value)) {
    return fail_message(
        "The .env entry {} opens a quote it does not close, which would take in the lines after it",
        debug_quoted(name));
  }
  return {};
}

}  // namespace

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

Result<void> EnvFile::set(std::string_view name, std::string_view value) {
  TRY(check_entry(name, value));
  if (!is_valid_name(name)) return fail_message("{} is not a valid .env name", debug_quoted(name));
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

bool EnvFile::remove(std::string_view name) {
  return std::erase_if(lines_, [&](const Line& line) { return line.name == name; }) > 0;
}

}  // namespace quilvane::env
