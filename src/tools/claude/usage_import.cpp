#include "tools/claude/usage_import.h"

#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/session_scan.h"

namespace quilvane {
namespace {

/// The first four bytes, big-endian, of SHA-256 over "claude-session-tail-v1" and the tail.
std::uint32_t tail_fingerprint(std::string_view tail) {
  const std::string digest = sha256(std::string("claude-session-tail-v1").append(tail));
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(digest[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

struct ClaudeUsageEntry {
  std::string message_id;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> timestamp;
  std::optional<std::string> session_id;
  TokenCounts tokens;
};

std::uint32_t token_count(JsonView value) {
  const auto number = value.u64();
  return number ? saturating_cast<std::uint32_t>(*number) : 0;
}

void jsonl_in(const Path& folder, std::vector<Path>& out) {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return;
  for (const auto& entry : listing)
    if (entry.path().extension() == ".jsonl") out.push_back(entry.path());
}

std::vector<Path> claude_session_files(const Path& projects) {
  std::vector<Path> files;
  std::error_code error;
  std::filesystem::directory_iterator listing(projects, error);
  if (error) return files;
  for (const auto& project : listing) {
    std::error_code kind;
    if (!project.is_directory(kind)) continue;
    std::filesystem::directory_iterator entries(project.path(), kind);
    if (kind) continue;
    for (const auto& entry : entries) {
      if (entry.path().extension() == ".jsonl") {
        files.push_back(entry.path());
        continue;
      }
      if (!entry.is_directory(kind)) continue;
      const Path subagents = entry.path() / "subagents";
      jsonl_in(subagents, files);
      std::filesystem::directory_iterator workflows(subagents / "workflows", kind);
      if (kind) continue;
      for (const auto& workflow : workflows)
        if (workflow.is_directory(kind)) jsonl_in(workflow.path(), files);
    }
  }
  return files;
}

/// Keeps the final write of a streamed response: one with a stop reason, else the larger output.
void keep_entry(std::map<std::string, ClaudeUsageEntry>& entries, ClaudeUsageEntry candidate) {
  const auto found = entries.find(candidate.message_id);
  if (found == entries.end()) {
    entries.emplace(candidate.message_id, std::move(candidate));
    return;
  }
  const ClaudeUsageEntry& stored = found->second;
  const bool replace = (candidate.stop_reason && !stored.stop_reason) ||
                       (candidate.stop_reason.has_value() == stored.stop_reason.has_value() &&
                        candidate.tokens.output > stored.tokens.output);
  if (replace) found->second = std::move(candidate);
}

struct FileRead {
  std::map<std::string, ClaudeUsageEntry> entries;
  std::int64_t consumed = 0;
  std::string tail;
  bool partial = false;
  std::optional<std::string> interrupted;
};

void parse_line(std::string_view line, std::optional<std::string>& session, FileRead& read) {
  if (trim(line).empty()) return;
  const auto value = parse_json(line);
  if (!value || !value->is_object()) return;
  const JsonView entry(*value);
  if (!session) session = owned(entry["sessionId"].string());
  const JsonView message = entry["message"];
  if (entry["type"] != "assistant" || !message.is_object() || !message["id"].is_string() ||
      !message["usage"].exists())
    return;
  const JsonView usage = message["usage"];
  keep_entry(read.entries,
             {std::string(message["id"].text()), std::string(message["model"].string().value_or("unknown")),
              owned(message["stop_reason"].string()), owned(entry["timestamp"].string()), session,
              TokenCounts{token_count(usage["input_tokens"]), token_count(usage["output_tokens"]),
                          token_count(usage["cache_read_input_tokens"]),
                          token_count(usage["cache_creation_input_tokens"])}});
}

/// Reads complete lines from `start` up to `end`, the size when the file was opened, so that a file that
/// keeps growing is read within a bound; a last line without its line end is parsed but not consumed.
void read_lines(int descriptor, std::int64_t start, std::int64_t end, FileRead& read) {
  std::optional<std::string> session;
  std::string pending;
  off_t position = static_cast<off_t>(start);
  char chunk[65536];
  for (;;) {
    if (position >= end) break;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(sizeof chunk, end - position));
    const ssize_t got = pread(descriptor, chunk, wanted, position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read.interrupted = std::strerror(errno);
      return;
    }
    if (got == 0) break;
    position += got;
    std::string_view bytes(chunk, static_cast<std::size_t>(got));
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        pending.append(bytes);
        break;
      }
      pending.append(bytes.substr(0, end + 1));
      bytes.remove_prefix(end + 1);
      push_rolling_tail(read.tail, pending);
      read.consumed += static_cast<std::int64_t>(pending.size());
      parse_line(std::string_view(pending).substr(0, pending.size() - 1), session, read);
      pending.clear();
    }
  }
  if (!pending.empty()) {
    read.partial = true;
    parse_line(pending, session, read);
  }
}

std::int64_t entry_time(const ClaudeUsageEntry& entry) {
  if (entry.timestamp)
    if (const auto time = parse_rfc3339(*entry.timestamp)) return to_unix_seconds(*time);
  return now_unix_seconds();
}

/// Skips the first `lines` complete lines of the file, taking them into the rolling tail: gives the offset
/// after them.
Result<std::int64_t> skip_counted_lines(int descriptor, std::int64_t lines, FileRead& read) {
  char chunk[65536];
  off_t position = 0;
  while (lines > 0) {
    const ssize_t got = pread(descriptor, chunk, sizeof chunk, position);
    if (got < 0) return fail(AppError::config(fmt::format("转换旧行号游标失败: {}", std::strerror(errno))));
    if (got == 0) break;
    std::string_view bytes(chunk, static_cast<std::size_t>(got));
    std::size_t used = 0;
    while (lines > 0 && used < bytes.size()) {
      const size_t end = bytes.find('\n', used);
      if (end == std::string_view::npos) {
        used = bytes.size();
        break;
      }
      used = end + 1;
      --lines;
    }
    push_rolling_tail(read.tail, bytes.substr(0, used));
    position += static_cast<off_t>(used);
    if (used < bytes.size() && lines == 0) break;
  }
  return position;
}

/// Writes the entries read into the log, counting them in `counts`; false when one could not be written.
bool write_entries(sql::Connection& connection, const FileRead& read, const Path& path,
                   SessionSyncResult& counts) {
  bool written = true;
  for (const auto& [id, entry] : read.entries) {
    const TokenCounts& t = entry.tokens;
    if (t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_creation == 0) continue;
    const SessionUsageRow row{"session:" + id,  "_session",        "claude",     entry.model, t,
                              entry.session_id, entry_time(entry), "session_log"};
    if (!write_counted_usage_row(connection, row, "SESSION-SYNC", path, counts)) written = false;
  }
  return written;
}

/// Imports one file; its counts go to `total`, a failure is the result.
Result<> import_file(Database& database, const Path& path, const SessionSyncCursor* cursor,
                     std::int64_t modified, SessionSyncResult& total) {
  const std::string key = path_text(path);
  // Opened without waiting and only when it is a regular file: a named pipe in the folder holds nothing up.
  auto opened = ReadableFile::open(path);
  if (!opened) return fail(AppError::config(fmt::format("无法打开文件: {}", opened.error().text())));
  const ReadableFile& file = *opened;
  const int descriptor = file.descriptor();
  const auto size = static_cast<std::int64_t>(file.size());

  FileRead read;
  std::int64_t start = 0;
  if (cursor && cursor->last_byte_offset) {
    const std::int64_t offset = *cursor->last_byte_offset;
    std::optional<std::string_view> word;
    std::string tail;
    if (offset < 0 || offset > size) {
      word = "截断";
    } else {
      tail = TRY(read_tail_before_offset(path, offset));
      if (cursor->last_tail_fingerprint &&
          static_cast<std::uint32_t>(*cursor->last_tail_fingerprint) != tail_fingerprint(tail))
        word = "重写";
    }
    if (word) {
      log::warn("[SESSION-SYNC] 文件被外部{}，游标钉至 EOF、不重放旧区间: {}", *word, path);
      const std::string end_tail = TRY(read_tail_before_offset(path, size));
      auto lock = database.lock();
      TRY(upsert_session_byte_cursor(lock.connection(), key, modified, size, tail_fingerprint(end_tail)));
      total.errors.push_back(
          fmt::format("{}: 检测到文件被外部{}，改写区间已跳过以防重复计数（不会再导入）", path, *word));
      return {};
    }
    start = offset;
    read.tail = std::move(tail);
    read.consumed = offset;
  } else if (cursor && cursor->last_line_offset > 0) {
    // An older cursor counted complete lines: skip that many, then go on by bytes.
    start = TRY(skip_counted_lines(descriptor, cursor->last_line_offset, read));
    read.consumed = start;
  }
  read_lines(descriptor, start, size, read);

  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction)
    return fail(AppError::database(fmt::format("启动会话用量导入事务失败: {}", transaction.error())));
  SessionSyncResult counts;
  const bool entry_failed = !write_entries(connection, read, path, counts);
  // An entry that could not be written keeps the cursor where it was, so the next run reads it again.
  if (!entry_failed) {
    const std::int64_t stamp = read.interrupted ? (cursor ? cursor->last_modified : 0) : modified;
    TRY(upsert_session_byte_cursor(connection, key, stamp, read.consumed, tail_fingerprint(read.tail)));
  }
  if (auto committed = transaction->commit(); !committed)
    return fail(AppError::database(fmt::format("提交会话用量导入事务失败: {}", committed.error())));
  if (read.partial || read.interrupted) counts.deferred_files = 1;
  if (read.interrupted) {
    const std::string message =
        fmt::format("{}: 读取中断，已入库部分保留、下轮从断点续读: {}", path, *read.interrupted);
    log::warn("[SESSION-SYNC] {}", message);
    counts.errors.push_back(message);
  }
  total.merge_file(counts);
  return {};
}

}  // namespace

Result<SessionSyncResult> ClaudeUsageImporter::import(Database& database) const {
  SessionSyncResult total;
  const Path projects = get_claude_config_dir() / "projects";
  std::error_code error;
  if (!std::filesystem::exists(projects, error)) return total;
  const std::vector<Path> files = claude_session_files(projects);
  TRY(import_changed_files(
      database, files, total,
      [&](const Path& path, const SessionSyncCursor* cursor, std::int64_t modified) {
        return import_file(database, path, cursor, modified, total);
      },
      [&](const Path& path, const AppError& why) {
        const std::string message = fmt::format("{}: {}", path, why);
        log::warn("[SESSION-SYNC] 文件解析失败: {}", message);
        total.errors.push_back(message);
      }));
  if (total.imported > 0)
    log::info("[SESSION-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件", total.imported,
              total.skipped, total.files_scanned);
  return total;
}

}  // namespace quilvane
