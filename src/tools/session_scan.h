// Reading the tools' session logs: the small pieces that the session browser and the usage import share. None
// of them writes anything or reports an error to the user; a failure is an absent result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/json.h"
#include "base/path.h"
#include "base/result.h"
#include "platform/files.h"

namespace quilvane {

/// The most of one session file that is listed or read: a larger one is left out of a listing and refused
/// when opened, and one that grows past it while read ends there.
inline constexpr std::uint64_t kSessionSizeLimit = std::uint64_t{128} << 20;

/// 1 to 256 bytes of ASCII letters, digits, `-`, `.` and `_`, beginning and ending with a letter or digit.
bool is_valid_session_id(std::string_view id);

/// The session id for a shell line: as it is when valid, else in single quotes.
std::string shell_quote_session_id(std::string_view id);
/// Any text in single quotes, each quote inside written as '\''.
std::string shell_quote(std::string_view text);

/// The `.jsonl` files of a root with a fixed layout: directly in it, or (nested) one folder down. Links are
/// neither entered nor collected; with `size_limit`, files above 128 MiB are left out.
void collect_session_files(const Path& root, bool nested, bool size_limit, std::vector<Path>& out);

/// Every file below `directory` whose extension is exactly `extension` (".jsonl"), or whose name is
/// `file_name` when that is given, at any depth. Links to folders are followed, each folder walked once.
void collect_files_below(const Path& directory, std::string_view extension, std::vector<Path>& out,
                         std::string_view file_name = {});
inline void collect_jsonl_files(const Path& directory, std::vector<Path>& out) {
  collect_files_below(directory, ".jsonl", out);
}
inline void collect_json_files(const Path& directory, std::vector<Path>& out) {
  collect_files_below(directory, ".json", out);
}

struct HeadAndTail {
  std::vector<std::string> head;
  std::vector<std::string> tail;
};
/// The first `head_count` lines (within the first 16 MiB) and the last `tail_count` lines of the final
/// 16 KiB, the cut first line of that window dropped. Reading stops at a line that is not valid UTF-8. Only a
/// regular file is read.
Result<HeadAndTail> read_head_and_tail_lines(const Path& path, std::size_t head_count,
                                             std::size_t tail_count);

/// Reads a regular file line by line; anything else (a pipe, a device, a folder) does not open, and no reader
/// waits on it. A line that is not valid UTF-8 is passed as nothing (the caller decides whether to skip it or
/// stop); a read error, or a line longer than `kLineLimit`, ends the file and is the result. With a `limit`,
/// a file larger than it does not open and one that grows past it ends there, both with `file_too_large`.
class LineReader {
 public:
  static constexpr std::size_t kLineLimit = std::size_t{128} << 20;

  explicit LineReader(const Path& path, std::optional<std::uint64_t> limit = std::nullopt);
  bool is_open() const { return file_.has_value(); }
  std::error_code open_error() const { return open_error_; }
  ~LineReader();
  LineReader(const LineReader&) = delete;

  /// True and a line, true and no line (invalid UTF-8), or false at the end; a read error sets `error()`.
  bool next(std::optional<std::string>& line);
  /// Whether the last line given ended with a line feed.
  bool last_line_complete() const { return last_complete_; }
  std::error_code error() const { return error_; }
  /// The bytes consumed so far, line ends included.
  std::uint64_t offset() const { return offset_; }

 private:
  bool fill();
  std::optional<ReadableFile> file_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t read_ = 0;
  std::error_code open_error_;
  std::error_code error_;
  std::string buffer_;
  std::size_t position_ = 0;
  std::size_t scanned_ = 0;  // the buffer before it holds no line feed after `position_`
  bool end_ = false;
  bool last_complete_ = true;
  std::uint64_t offset_ = 0;
};

/// A chat message's content as plain text: strings, text blocks and tool results. The names of the tools it
/// calls go to `tool_calls` where that is given, else into the text as "[Tool: name]".
std::string message_content_to_text(JsonView content, std::vector<std::string>* tool_calls = nullptr);

/// Trimmed, and cut after `max_characters` characters with "..." added.
std::string truncate_text(std::string_view text, std::size_t max_characters);

/// The last segment of a folder path written with `/` or `\`.
std::optional<std::string> last_path_segment(std::string_view text);

/// Unix milliseconds from an RFC 3339 text, or a number of milliseconds (above 10^12) or seconds. Saturates.
std::optional<std::int64_t> parse_timestamp_ms(JsonView value);

/// The file's stem when it is valid UTF-8.
std::optional<std::string> utf8_stem(const Path& path);

}  // namespace quilvane
