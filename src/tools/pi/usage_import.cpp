/*
 * Imports the usage recorded in Pi's session files into the request log. The importer finds the
 * session folder, collects and sorts the files, and handles them one at a time, so a failing file
 * adds an error and the rest go on. import_file compares size, time and a fingerprint of the
 * file's end with the stored cursor, then skips the file, reads on from the old end, or reads it
 * whole. read_entries collects candidates without holding the database lock; store_file takes it
 * and writes rows, ledger and cursor together. The ledger of ids makes a second reading harmless:
 * entries recorded there are skipped.
 */
#include "tools/pi/usage_import.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/decimal.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/pi/sessions.h"
#include "tools/pi/usage_entries.h"
#include "tools/session_scan.h"
#include "usage/session_import.h"

namespace quilvane {
namespace {

using pi_usage::Candidate;
using pi_usage::Digest;

// 2^27 bytes, which fits the 28 bits pack_tail_state has for the size; a larger limit needs a
// wider field there.
constexpr std::uint64_t kSizeLimit = 134217728;
// The header line and 500000 more; blank and unreadable lines count too.
constexpr std::uint64_t kLineLimit = 500001;
constexpr std::uint64_t kTailSize = 4096;
constexpr std::size_t kBlockSize = 8192;
constexpr std::string_view kSource = "pi_session";

// The code must be saved errno, taken before another call can change it.
AppError file_error(std::string_view format, int code) {
  return AppError::config(fmt::format(fmt::runtime(format), std::strerror(code)));
}

/// A session file, opened without waiting and only when it is a regular file; a link is not followed.
Result<ReadableFile> open_session_file(const Path& path) {
  return ReadableFile::open(path, ReadableFile::Links::Refuse);
}

/// Exactly `count` bytes from `offset`; a short file is an error.
bool read_exactly(int descriptor, std::uint64_t offset, std::string& out, std::size_t count, int& code) {
  out.assign(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's own position alone. Each round asks for what is still missing,
    // since one call may return less than asked.
    const ssize_t got = pread(descriptor, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A return of 0 means the file ended early and sets no errno, so EIO stands for it.
      code = got < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The first 32 bits of a SHA-256 over a label and the tail. An empty tail has a fingerprint as
// well.
std::uint32_t pi_tail_fingerprint(std::string_view tail) {
  Digest digest;
  digest.field("pi-session-tail-v1");
  digest.field(tail);
  return digest.first_four();
}

// What the last run saw of a file, packed into the cursor row's `last_synced_at`: the marker 101 in the top
// three bits, whether the file ended with a line feed, its size (28 bits) and its tail fingerprint.

struct TailState {
  bool newline = false;
  std::uint64_t size = 0;
  std::uint32_t fingerprint = 0;
};

std::int64_t pack_tail_state(const TailState& state) {
  // For size 4096 and a final line feed the upper half is 0xB0001000: 101 and 1 make B, and the
  // size fills the other seven digits. The fingerprint is the lower half. The top bit is set, so
  // the stored number is negative and an ordinary positive time cannot pass for it.
  const std::uint64_t packed = std::uint64_t{5} << 61 | std::uint64_t{state.newline} << 60 |
                               (state.size & 0x0fffffff) << 32 | state.fingerprint;
  return static_cast<std::int64_t>(packed);
}

std::optional<TailState> stored_tail_state(const SessionSyncCursor& cursor) {
  const auto packed = static_cast<std::uint64_t>(cursor.last_synced_at);
  const std::uint64_t size = packed >> 32 & 0x0fffffff;
  // 28 bits can hold sizes above the limit, so the size is checked as well as the marker. The line
  // count is checked here so that import_file can cast it to unsigned. None means the file is read
  // from the start.
  if (packed >> 61 != 5 || size > kSizeLimit || cursor.last_line_offset < 0 ||
      static_cast<std::uint64_t>(cursor.last_line_offset) > kLineLimit)
    return std::nullopt;
  return TailState{(packed >> 60 & 1) != 0, size, static_cast<std::uint32_t>(packed)};
}

/// Whether the bytes before `size` are still those the last run ended on.
Result<bool> verify_pi_append_boundary(const Path& path, std::uint64_t size, std::uint32_t fingerprint) {
  const auto file = open_session_file(path);
  if (!file) return fail(file_error("无法打开 Pi 会话文件: {}", file.error().os_error().value()));
  // With a stored size of 10000 this reads bytes 5904 to 9999, the same stretch that was hashed
  // when the file ended there. The file must be at least `size` long, or read_exactly fails.
  const std::uint64_t count = std::min(size, kTailSize);
  std::string bytes;
  int code = 0;
  if (!read_exactly(file->descriptor(), size - count, bytes, count, code))
    return fail(file_error("无法校验 Pi 会话追加边界: {}", code));
  return pi_tail_fingerprint(bytes) == fingerprint;
}

/// Lines of an open file in blocks of 8,192 bytes, each with its line feed when it has one.
class LineBlocks {
 public:
  explicit LineBlocks(int descriptor) : descriptor_(descriptor) {}

  /// The next line, cut short once it is longer than `budget`; empty at the end of the file. A failure
  /// gives the error code.
  bool next(std::string& line, std::uint64_t budget, int& code) {
    // Gathers the line from as many blocks as it spans. A line of 10000 bytes takes 8192 from one
    // block and 1808 from the next, and position_ then stands at 1808, where the following line
    // begins.
    line.clear();
    for (;;) {
      const std::string_view rest = std::string_view(buffer_).substr(position_);
      const std::size_t end = rest.find('\n');
      if (end != std::string_view::npos) {
        line.append(rest.substr(0, end + 1));
        position_ += end + 1;
        return true;
      }
      // The rest is copied before the buffer is refilled, because `rest` points into that buffer.
      line.append(rest);
      position_ = buffer_.size();
      // Stops a file without line feeds from filling memory. The line may pass the budget by up to
      // one block, and the caller's size check then fails the file.
      if (line.size() > budget) return true;
      buffer_.resize(kBlockSize);
      ssize_t got = 0;
      do {
        got = read(descriptor_, buffer_.data(), kBlockSize);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        code = errno;
        // The buffer was already resized for the read; left as it is, its bytes would look like
        // data to the next call.
        buffer_.clear();
        position_ = 0;
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(got));
      position_ = 0;
      // At the end of the file the line holds a last line without its line feed, or nothing.
      if (got == 0) return true;
    }
  }

  /// Goes on from `offset`, forgetting what was buffered.
  bool seek(std::uint64_t offset, int& code) {
    // The buffer usually holds bytes past the current line; kept, they would be returned before
    // those at the new offset.
    buffer_.clear();
    position_ = 0;
    if (lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      code = errno;
      return false;
    }
    return true;
  }

 private:
  int descriptor_;
  std::string buffer_;
  std::size_t position_ = 0;
};

// Where the last run ended: the file's size then, which lies just after a line feed, and the lines
// counted up to there.
struct Resume {
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
};

// What one reading found. `lines` becomes the cursor's line offset, so it covers the whole file,
// including the part a resumed reading jumped over.
struct FileRead {
  std::string session_id;
  std::vector<Candidate> candidates;
  std::uint64_t lines = 0;
  /// Reading stopped at a last line still being written.
  bool deferred = false;
};

Result<FileRead> read_entries(const Path& path, std::uint64_t size, std::int64_t modified,
                              const std::optional<Resume>& resume) {
  const auto file = open_session_file(path);
  if (!file) return fail(file_error("无法打开 Pi 会话文件: {}", file.error().os_error().value()));
  LineBlocks reader(file->descriptor());
  const std::uint64_t resume_lines = resume ? resume->lines : 0;
  std::uint64_t consumed = 0;
  bool header = false;
  // The file's modification time, until a header with a readable timestamp replaces it.
  std::int64_t fallback_seconds = modified / 1000000000;
  FileRead read;
  std::string raw;
  int code = 0;
  for (;;) {
    // Whatever was added after the size was taken is left for the next run.
    if (consumed >= size) {
      // An empty file ends here too.
      if (!header) return fail(AppError::config("Pi 会话没有有效 header"));
      break;
    }
    // consumed never passes kSizeLimit at this point, so the subtraction cannot wrap.
    if (!reader.next(raw, kSizeLimit - consumed, code))
      return fail(file_error("无法读取 Pi 会话文件: {}", code));
    // Fewer than `size` bytes were read so far, so an end here means the file shrank.
    if (raw.empty()) return fail(AppError::config("Pi 会话文件在读取期间被截断"));
    consumed = saturating_add<std::uint64_t>(consumed, raw.size());
    if (consumed > kSizeLimit) return fail(AppError::config("Pi 会话文件读取时超过安全上限"));
    const std::string_view text = trim(raw);
    std::optional<Json> value;
    if (!text.empty())
      if (auto parsed = parse_json(text)) value = std::move(*parsed);
    // Counted before the line is judged, so blank and broken lines keep their place in the count.
    read.lines = saturating_add<std::uint64_t>(read.lines, 1);
    if (read.lines > kLineLimit)
      return fail(AppError::config(fmt::format("Pi 会话超过 {} 条 entry 安全上限", kLineLimit - 1)));
    // Passes over lines the last run has counted. After the seek below, the count goes on from
    // resume->lines, so the first new line is already beyond it.
    if (header && read.lines <= resume_lines) continue;
    if (!value) {
      // A broken line that ends in a line feed is finished and will not improve, so it is passed
      // over. Without one it may still be being written: reading stops, and as the stored state
      // then has no final line feed, the next run reads the file from the start.
      if (raw.ends_with('\n')) continue;
      read.deferred = true;
      break;
    }
    const JsonView entry(*value);
    // The header is read on every run, resumed or not, since the session id and the fallback time
    // come from it.
    if (!header) {
      if (!entry.is_object() || entry["type"] != "session")
        return fail(AppError::config("Pi 会话的首条有效 JSON 不是 session header"));
      const auto id = entry["id"].string();
      if (!id || !is_valid_session_id(*id)) return fail(AppError::config("Pi 会话 header 缺少 id"));
      read.session_id = std::string(*id);
      if (const auto start = pi_usage::time_value_ms(entry["timestamp"])) fallback_seconds = *start / 1000;
      header = true;
      if (resume && resume->size >= consumed) {
        if (!reader.seek(resume->size, code)) return fail(file_error("无法定位 Pi 会话增量边界: {}", code));
        consumed = resume->size;
        read.lines = resume->lines;
      }
      continue;
    }
    const auto type = entry["type"].string();
    if (!entry.is_object() || !type) continue;
    const auto kind = pi_usage::entry_kind(entry, *type);
    if (!kind) continue;
    Candidate candidate = pi_usage::read_candidate(entry, *kind, fallback_seconds);
    if (pi_usage::worth_a_row(candidate, *kind)) read.candidates.push_back(std::move(candidate));
  }
  return read;
}

AppError store_error(std::string_view format, const AppError& cause) {
  return AppError::database(fmt::format(fmt::runtime(format), cause));
}

// Both queries take the source as ?1 and the id as ?2 and give 0 or 1.
Result<bool> ledger_knows(sql::Connection& connection, std::string_view sql, std::string_view id) {
  const auto known = connection.query_integer(sql, kSource, id);
  if (!known) return fail(store_error("查询 Pi 用量去重账本失败: {}", known.error()));
  return known->value_or(0) != 0;
}

/// Writes the file's rows, its ledger entries and its cursor in one transaction; any failure leaves none of
/// them.
Result<SessionSyncResult> store_file(Database& database, const std::string& key, std::int64_t modified,
                                     const TailState& tail, const FileRead& read) {
  // Held until the function returns, so the checks and the inserts that depend on them are not
  // split by another user of the lock.
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return fail(store_error("启动 Pi 用量导入事务失败: {}", transaction.error()));
  SessionSyncResult counts;
  // Each check also sees what this loop has already inserted, so a copy within the same file is
  // caught too.
  for (const Candidate& candidate : read.candidates) {
    if (TRY(ledger_knows(connection,
                         "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND "
                         "request_id = ?2)",
                         candidate.request_id))) {
      ++counts.skipped;
      continue;
    }
    // An entry with an id of its own is a copy of an id-less entry with the same content; one without is a
    // copy of any entry with the same content.
    const std::string_view semantic_query =
        candidate.has_entry_id ? "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND "
                                 "semantic_id = ?2 AND has_entry_id = 0)"
                               : "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND "
                                 "semantic_id = ?2)";
    // Two entries with different ids and equal content are both kept, because the first was
    // recorded with has_entry_id = 1 and the query for the second looks only for 0.
    if (TRY(ledger_knows(connection, semantic_query, candidate.semantic_id))) {
      ++counts.skipped;
      continue;
    }
    // Pi through the proxy: the proxy's row of the call stands.
    SessionUsageRow call;
    call.request_id = candidate.request_id;
    call.app_type = "pi";
    call.model = candidate.model;
    call.tokens = candidate.tokens;
    call.created_at = candidate.created_at;
    // Skipped without a ledger entry, so a later full reading asks the proxy's rows again.
    if (TRY(proxy_twin_exists(connection, call))) {
      ++counts.skipped;
      continue;
    }
    // The ledger is its own table, so an entry stays known even if its row in the request log is
    // deleted.
    const auto recorded = connection.execute(
        "INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, semantic_id, has_entry_id) "
        "VALUES (?1, ?2, ?3, ?4)",
        kSource, candidate.request_id, candidate.semantic_id, candidate.has_entry_id ? 1 : 0);
    if (!recorded) return fail(store_error("写入 Pi 用量去重账本失败: {}", recorded.error()));

    // The cost Pi reports comes first, then one worked out from the model's prices. With neither,
    // `cost` stays as initialised. The multiplier of 1 matches the '1.0' stored in the row.
    UsageCost cost;
    if (const auto reported = pi_usage::session_cost_if_positive(candidate.amounts))
      cost = *reported;
    else if (const auto prices = lookup_model_prices(connection, candidate.model))
      cost = calculate_usage_cost(candidate.tokens, *prices, Decimal(1), false);
    // ?3 fills both model and pricing_model, and ?17 both provider_type and data_source. The
    // values are bound by position, so a new column must not shift the numbers.
    const auto inserted = connection.execute(
        "INSERT OR IGNORE INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "pricing_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
        "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, status_code, error_message, "
        "session_id, provider_type, is_streaming, cost_multiplier, created_at, data_source) VALUES (?1, ?2, "
        "'pi', ?3, ?4, ?3, ?5, ?6, ?7, ?8, 2, ?9, ?10, ?11, ?12, ?13, 0, NULL, ?14, ?15, ?16, ?17, 1, '1.0', "
        "?18, ?17)",
        candidate.request_id, candidate.provider, candidate.model, candidate.request_model,
        candidate.tokens.input, candidate.tokens.output, candidate.tokens.cache_read,
        candidate.tokens.cache_creation, cost.input_cost.to_string(), cost.output_cost.to_string(),
        cost.cache_read_cost.to_string(), cost.cache_creation_cost.to_string(), cost.total_cost.to_string(),
        candidate.status, candidate.error_message, read.session_id, kSource, candidate.created_at);
    if (!inserted) return fail(store_error("插入 Pi 会话用量失败: {}", inserted.error()));
    // OR IGNORE changes no row when the request id is already in the log; that counts as skipped.
    ++(*inserted > 0 ? counts.imported : counts.skipped);
  }

  // Written even when the file gave no rows, so that an unchanged file is passed over next time.
  TRY(upsert_session_sync_cursor(connection, key, modified, static_cast<std::int64_t>(read.lines)));
  // Must follow the upsert: an UPDATE changes nothing unless the file's row exists. The packed
  // state takes the place of the time in last_synced_at.
  const auto state = connection.execute(
      "UPDATE session_log_sync SET last_synced_at = ?2 WHERE file_path = ?1", key, pack_tail_state(tail));
  if (!state) return fail(store_error("更新 Pi 会话同步状态失败: {}", state.error()));
  if (auto committed = transaction->commit(); !committed)
    return fail(store_error("提交 Pi 用量导入事务失败: {}", committed.error()));
  if (read.deferred) counts.deferred_files = 1;
  return counts;
}

/// One file's counts; an unchanged file gives none.
Result<SessionSyncResult> import_file(Database& database, const Path& path,
                                      const SessionSyncCursors& cursors) {
  struct stat status{};
  // lstat looks at the path itself, so a symbolic link fails the regular-file test below.
  if (lstat(path.c_str(), &status) != 0) return fail(file_error("无法读取 Pi 会话文件元数据: {}", errno));
  if (!S_ISREG(status.st_mode) || path.extension() != ".jsonl")
    return fail(AppError::config("Pi 会话路径不是普通 JSONL 文件"));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::int64_t modified = 0;
  // Nanoseconds since 1970. Earlier times become 0, and a value too large for 64 bits becomes the
  // maximum; the test divides first so that it cannot overflow itself.
  if (status.st_mtim.tv_sec >= 0) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    const auto seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    modified = seconds > (limit - status.st_mtim.tv_nsec) / 1000000000
                   ? limit
                   : seconds * 1000000000 + status.st_mtim.tv_nsec;
  }
  if (size > kSizeLimit)
    return fail(AppError::config(fmt::format("Pi 会话文件超过 {} 字节安全上限", kSizeLimit)));

  // Taken before the entries are read and tied to this size, so lines added meanwhile still look
  // new to the next run.
  TailState tail{false, size, 0};
  {
    std::string bytes;
    if (size > 0) {
      const auto file = open_session_file(path);
      if (!file) return fail(file_error("无法打开 Pi 会话文件: {}", file.error().os_error().value()));
      const std::uint64_t count = std::min(size, kTailSize);
      int code = 0;
      if (!read_exactly(file->descriptor(), size - count, bytes, count, code))
        return fail(file_error("无法读取 Pi 会话文件尾部: {}", code));
    }
    tail.newline = !bytes.empty() && bytes.back() == '\n';
    tail.fingerprint = pi_tail_fingerprint(bytes);
  }

  const std::string key = path_text(path);
  std::optional<Resume> resume;
  const SessionSyncCursor* cursor = find_cursor(cursors, key);
  if (const auto stored = cursor ? stored_tail_state(*cursor) : std::nullopt) {
    // All four must match. A file whose time alone changed is read again in full, and the ledger
    // skips the entries it knows.
    if (stored->fingerprint == tail.fingerprint && stored->newline == tail.newline && stored->size == size &&
        cursor->last_modified == modified)
      return SessionSyncResult{};
    // Grown after a run that ended on a line feed: read on from there if the bytes before it are the same.
    if (stored->newline && stored->size < size &&
        TRY(verify_pi_append_boundary(path, stored->size, stored->fingerprint)))
      resume = Resume{stored->size, static_cast<std::uint64_t>(cursor->last_line_offset)};
  }
  // A file that shrank, was rewritten or had no final line feed has no resume point and is read
  // whole. An error returns before the cursor is written, so the file is tried again next run.
  const FileRead read = TRY(read_entries(path, size, modified, resume));
  return store_file(database, key, modified, tail, read);
}

}  // namespace

SessionSyncResult import_pi_session_usage(Database& database, const std::vector<Path>& files) {
  SessionSyncResult total;
  total.files_scanned = saturating_cast<std::uint32_t>(files.size());
  // The lock ends with this lambda; store_file takes it again for each file.
  auto cursors = [&] {
    auto lock = database.lock();
    return load_session_sync_cursors(lock.connection());
  }();
  if (!cursors) {
    total.errors.push_back(fmt::format("预取同步游标失败: {}", cursors.error()));
    return total;
  }
  for (const Path& path : files) {
    auto counts = import_file(database, path, *cursors);
    if (!counts) {
      const std::string message = fmt::format("{}: {}", path, counts.error());
      log::warn("[PI-SYNC] 会话文件解析失败: {}", message);
      total.errors.push_back(message);
      continue;
    }
    // The total was set from the list of files, so a file's own number must not be added on top.
    counts->files_scanned = 0;
    total.merge(*counts);
  }
  if (total.imported > 0)
    log::info("[PI-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件", total.imported, total.skipped,
              total.files_scanned);
  return total;
}

Result<SessionSyncResult> PiUsageImporter::import(Database& database) const {
  const PiRootOutcome outcome = resolve_pi_session_root();
  if (const auto* relative = std::get_if<PiRequiresProjectContext>(&outcome))
    return fail(AppError::config(fmt::format(
        "无法发现 Pi 会话: Pi sessionDir '{}' requires a project cwd and cannot be globally enumerated",
        relative->configured_path)));
  if (const auto* unavailable = std::get_if<PiUnavailable>(&outcome))
    return fail(AppError::config(fmt::format("无法发现 Pi 会话: {}", unavailable->reason)));
  // The other two outcomes have returned by now, so std::get cannot throw.
  const PiSessionRoot& root = std::get<PiSessionRoot>(outcome);
  std::vector<Path> files;
  collect_session_files(root.directory, root.layout == PiLayout::Nested, false, files);
  // Gives a fixed order: when two new files hold the same entry, the one that sorts first supplies
  // the row and its session id.
  std::ranges::sort(files);
  return import_pi_session_usage(database, files);
}

}  // namespace quilvane
