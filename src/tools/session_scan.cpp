#include "tools/session_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"

namespace quilvane {
namespace {

constexpr std::size_t kTailWindow = 16384;
/// How far the head of a file is read for its first lines: one of a single line without end stops there.
constexpr std::size_t kHeadLimit = std::size_t{16} << 20;

std::error_code os_error() { return {errno, std::generic_category()}; }

bool is_id_edge(char c) { return is_ascii_alphanumeric(c); }

std::string_view trim_unicode(std::string_view text) { return trim(text); }

/// Splits bytes into lines; a line that is not valid UTF-8 ends the list.
void split_lines(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return;
    lines.emplace_back(line);
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
  }
}

std::string_view element_type(JsonView element) { return element["type"].text(); }

}  // namespace

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (const char c : id) {
    if (!is_ascii_alphanumeric(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return is_id_edge(id.front()) && is_id_edge(id.back());
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string shell_quote_session_id(std::string_view id) {
  return is_valid_session_id(id) ? std::string(id) : shell_quote(id);
}

void collect_session_files(const Path& root, bool nested, bool size_limit, std::vector<Path>& out) {
  const auto take = [&](const std::filesystem::directory_entry& entry) {
    std::error_code error;
    if (entry.is_symlink(error) || !entry.is_regular_file(error)) return;
    if (entry.path().extension() != ".jsonl") return;
    if (size_limit) {
      const std::uintmax_t size = entry.file_size(error);
      if (error || size > kSessionSizeLimit) return;
    }
    out.push_back(entry.path());
  };
  std::error_code error;
  std::filesystem::directory_iterator listing(root, error);
  if (error) return;
  for (const auto& entry : listing) {
    std::error_code kind_error;
    if (entry.is_symlink(kind_error)) continue;
    if (!nested) {
      take(entry);
      continue;
    }
    if (!entry.is_directory(kind_error)) continue;
    std::filesystem::directory_iterator inner(entry.path(), kind_error);
    if (kind_error) continue;
    for (const auto& file : inner) take(file);
  }
}

namespace {

void walk_below(const Path& directory, std::string_view extension, std::string_view file_name,
                std::vector<Path>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat status{};
  if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  if (!seen.emplace(status.st_dev, status.st_ino).second) return;
  std::error_code error;
  std::filesystem::directory_iterator listing(directory, error);
  if (error) return;
  for (const auto& entry : listing) {
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) {
      walk_below(entry.path(), extension, file_name, out, seen);
      continue;
    }
    const bool wanted =
        file_name.empty() ? entry.path().extension() == extension : entry.path().filename() == file_name;
    if (wanted) out.push_back(entry.path());
  }
}

}  // namespace

void collect_files_below(const Path& directory, std::string_view extension, std::vector<Path>& out,
                         std::string_view file_name) {
  std::set<std::pair<dev_t, ino_t>> seen;
  walk_below(directory, extension, file_name, out, seen);
}

Result<HeadAndTail> read_head_and_tail_lines(const Path& path, std::size_t head_count,
                                             std::size_t tail_count) {
  const ReadableFile file = TRY(ReadableFile::open(path));
  const auto size = static_cast<std::size_t>(file.size());

  HeadAndTail result;
  if (size < kTailWindow) {
    std::vector<std::string> lines;
    split_lines(TRY(file.read_at(0, size)), lines);
    for (std::size_t i = 0; i < lines.size() && i < head_count; ++i) result.head.push_back(lines[i]);
    const std::size_t first_tail = lines.size() > tail_count ? lines.size() - tail_count : 0;
    result.tail.assign(lines.begin() + static_cast<std::ptrdiff_t>(first_tail), lines.end());
    return result;
  }

  // The head: read in growing pieces until enough lines have ended.
  std::string head_bytes;
  // Reserved at once: grown by doubling, a head without line ends would take twice its bound.
  head_bytes.reserve(std::min<std::size_t>(size, kHeadLimit + 8192));
  std::uint64_t position = 0;
  std::size_t line_ends = 0;
  while (line_ends < head_count && position < size && position < kHeadLimit) {
    const std::string piece = TRY(file.read_at(position, 8192));
    if (piece.empty()) break;
    for (const char c : piece) line_ends += c == '\n';
    head_bytes += piece;
    position += piece.size();
  }
  std::vector<std::string> head;
  if (head_bytes.find('\n') == std::string::npos) {
    // One line without an end, up to the bound: moved, not copied.
    if (!head_bytes.empty()) {
      if (head_bytes.back() == '\r') head_bytes.pop_back();
      if (is_valid_utf8(head_bytes)) head.push_back(std::move(head_bytes));
    }
  } else {
    split_lines(head_bytes, head);
  }
  if (head.size() > head_count) head.resize(head_count);
  result.head = std::move(head);

  const std::uint64_t tail_start = size - kTailWindow;
  std::string tail_bytes = TRY(file.read_at(tail_start, kTailWindow));
  std::string_view tail_view = tail_bytes;
  if (tail_start != 0) {
    const size_t first_end = tail_view.find('\n');
    tail_view = first_end == std::string_view::npos ? std::string_view() : tail_view.substr(first_end + 1);
  }
  std::vector<std::string> tail;
  split_lines(tail_view, tail);
  const std::size_t first_tail = tail.size() > tail_count ? tail.size() - tail_count : 0;
  result.tail.assign(tail.begin() + static_cast<std::ptrdiff_t>(first_tail), tail.end());
  return result;
}

LineReader::LineReader(const Path& path, std::optional<std::uint64_t> limit) : limit_(limit) {
  auto opened = ReadableFile::open(path);
  if (!opened) {
    open_error_ = opened.error().os_error();
  } else if (limit_ && opened->size() > *limit_) {
    open_error_ = std::make_error_code(std::errc::file_too_large);
  } else {
    file_.emplace(std::move(*opened));
  }
}

LineReader::~LineReader() = default;

bool LineReader::fill() {
  if (end_ || error_) return false;
  if (position_ > 0) {
    buffer_.erase(0, position_);
    scanned_ -= position_;
    position_ = 0;
  }
  char chunk[8192];
  for (;;) {
    if (buffer_.size() >= kLineLimit || (limit_ && read_ > *limit_)) {
      error_ = std::make_error_code(std::errc::file_too_large);
      return false;
    }
    const ssize_t got = read(file_->descriptor(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = os_error();
      return false;
    }
    if (got == 0) {
      end_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    read_ += static_cast<std::uint64_t>(got);
    return true;
  }
}

bool LineReader::next(std::optional<std::string>& line) {
  if (!file_) return false;
  for (;;) {
    // What was searched before the last read holds no line feed: only the new bytes are searched.
    const size_t end = buffer_.find('\n', std::max(position_, scanned_));
    scanned_ = buffer_.size();
    if (end != std::string::npos) {
      std::string_view text(buffer_.data() + position_, end - position_);
      offset_ += end - position_ + 1;
      position_ = end + 1;
      scanned_ = position_;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      last_complete_ = true;
      line = is_valid_utf8(text) ? std::optional<std::string>(text) : std::nullopt;
      return true;
    }
    if (!fill()) break;
  }
  if (error_ || position_ >= buffer_.size()) return false;
  std::string_view text(buffer_.data() + position_, buffer_.size() - position_);
  offset_ += text.size();
  position_ = buffer_.size();
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  last_complete_ = false;
  line = is_valid_utf8(text) ? std::optional<std::string>(text) : std::nullopt;
  return true;
}

std::string message_content_to_text(JsonView content, std::vector<std::string>* tool_calls) {
  if (const auto text = content.string()) return std::string(*text);
  if (content.is_object()) return std::string(content["text"].text());
  if (!content.is_array()) return {};
  std::string joined;
  bool first = true;
  for (const Json& item : content.items()) {
    const JsonView element(item);
    if (!element.is_object()) continue;
    const std::string_view type = element_type(element);
    std::string text;
    if (type == "tool_result") {
      if (!element["content"].exists()) continue;
      text = message_content_to_text(element["content"]);
    } else if (type == "tool_use" || type == "toolCall") {
      const std::string name(element["name"].string().value_or("unknown"));
      if (tool_calls) {
        tool_calls->push_back(name);
        continue;
      }
      text = fmt::format("[Tool: {}]", name);
    } else if (const auto own = element["text"]
                                    .string()
                                    .or_else([&] { return element["input_text"].string(); })
                                    .or_else([&] { return element["output_text"].string(); })) {
      text = std::string(*own);
    } else if (element["content"].exists()) {
      text = message_content_to_text(element["content"], tool_calls);
    }
    if (is_blank(text)) continue;
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  return joined;
}

std::string truncate_text(std::string_view text, std::size_t max_characters) {
  const std::string_view trimmed = trim_unicode(text);
  std::size_t characters = 0;
  std::size_t position = 0;
  while (position < trimmed.size()) {
    if (characters == max_characters) return std::string(trimmed.substr(0, position)) + "...";
    position += decode_utf8(trimmed.substr(position)).size;
    ++characters;
  }
  return std::string(trimmed);
}

std::optional<std::string> last_path_segment(std::string_view text) {
  std::string_view trimmed = trim_end(trim(text), "/\\");
  if (trim(text).empty()) return std::nullopt;
  const size_t slash = trimmed.find_last_of("/\\");
  const std::string_view segment = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (segment.empty()) return std::nullopt;
  return std::string(segment);
}

std::optional<std::int64_t> parse_timestamp_ms(JsonView value) {
  if (const auto text = value.string()) {
    const auto time = parse_rfc3339(*text);
    if (!time) return std::nullopt;
    return to_unix_millis(*time);
  }
  if (!value.is_number()) return std::nullopt;
  std::int64_t number = 0;
  if (const auto exact = value.i64()) {
    number = *exact;
  } else if (value.u64()) {
    number = std::numeric_limits<std::int64_t>::max();
  } else {
    const double real = value.f64().value_or(0);
    if (std::isnan(real))
      number = 0;
    else if (real >= 9.2233720368547758e18)
      number = std::numeric_limits<std::int64_t>::max();
    else if (real <= -9.2233720368547758e18)
      number = std::numeric_limits<std::int64_t>::min();
    else
      number = static_cast<std::int64_t>(real);
  }
  if (number > 1000000000000) return number;
  return saturating_mul<std::int64_t>(number, 1000);
}

std::optional<std::string> utf8_stem(const Path& path) {
  std::string stem = path.stem().native();
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

}  // namespace quilvane
