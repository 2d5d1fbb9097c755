/*
 * Copies token usage from OpenCode's database into this program's own, skipping what has not
 * changed since the last run. Two levels of cursors decide that: one under the database's path,
 * holding a file time, and one under path and session id, holding the session's latest change. A
 * changed session is read whole, its finished messages become candidates, and each is written as a
 * usage row. Cursors move on after the rows are in, so an interrupted or failed run reads again
 * rather than losing messages.
 */
#include "tools/opencode/usage_import.h"

#include <charconv>

#include "base/json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/time.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/opencode/sessions.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

// A count that does not read as an unsigned number becomes 0, and one above the 32-bit range is
// clamped to its maximum instead of wrapping.
std::uint32_t held_count(JsonView value) {
  const auto number = value.u64();
  return number ? saturating_cast<std::uint32_t>(*number) : 0;
}

/// The shortest text that reads back as the same number.
std::string shortest(double value) {
  char buffer[64];
  // Fixed notation keeps exponents out of the text: 0.00001 gives "0.00001", not "1e-05".
  // `to_chars` writes no terminating zero, so the string is built from its end pointer.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  return std::string(buffer, end);
}

// Filled by position in `candidate_of`, so the order of the fields matters there. `created` is in
// milliseconds, with 0 for a time that is missing or negative.
struct Candidate {
  std::string id;
  double cost = 0;
  std::string model;
  std::int64_t created = 0;
  std::uint32_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
};

/// The database's time of change, the write-ahead log's included (it is the database path followed by
/// "-wal", whatever the database's own extension); none when the database is not there.
std::optional<std::int64_t> database_watermark(const Path& path) {
  bool ok = false;
  std::int64_t watermark = modified_ns(path, ok);
  if (!ok) return std::nullopt;
  bool wal_ok = false;
  // In write-ahead mode a commit can sit in the log while the main file keeps its old time, so the
  // later of the two counts. A missing log is no error.
  const std::int64_t wal = modified_ns(Path(path.native() + "-wal"), wal_ok);
  if (wal_ok && wal > watermark) watermark = wal;
  return watermark;
}

/// Each session with the latest change of it or its messages, oldest first.
Result<std::vector<std::pair<std::string, std::int64_t>>> list_sessions(sql::Connection& opencode) {
  std::vector<std::pair<std::string, std::int64_t>> sessions;
  // The inner MAX runs over a session's messages, the outer one picks the larger of two values. A
  // session changed at 100 with messages at 90 and 120 gets 120. Without messages the inner MAX is
  // NULL, which would make the outer one NULL too, so COALESCE falls back to the session's own
  // time.
  auto query = opencode.prepare(
      "SELECT s.id, MAX(s.time_updated, COALESCE(MAX(m.time_updated), s.time_updated)) AS sync_watermark "
      "FROM "
      "session s LEFT JOIN message m ON m.session_id = s.id GROUP BY s.id ORDER BY sync_watermark");
  if (!query) return fail(AppError::database(fmt::format("准备会话查询失败: {}", query.error())));
  for (;;) {
    const auto row = query->step();
    if (!row) return fail(AppError::database(fmt::format("查询会话失败: {}", row.error())));
    if (!*row) break;
    auto id = query->text(0);
    const auto mark = query->integer(1);
    if (!id || !mark) return fail(AppError::database("读取会话行失败: unreadable row"));
    sessions.emplace_back(std::move(*id), *mark);
  }
  return sessions;
}

/// A finished assistant message with tokens; none for any other message, `pending` set for one that is not
/// finished yet.
std::optional<Candidate> candidate_of(std::string id, std::string_view data, bool& pending) {
  const auto value = parse_json(data);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonView message(*value);
  if (message["role"] != "assistant" || !message["tokens"].exists()) return std::nullopt;
  // Checked after the role and the tokens, so a user message or one without tokens does not hold
  // the session open. `pending` is set here and never cleared, which lets one flag serve a whole
  // session.
  if (!message["time"].is_object() || !message["time"]["completed"].exists()) {
    pending = true;
    return std::nullopt;
  }
  const JsonView tokens = message["tokens"];
  Candidate candidate{std::move(id),
                      message["cost"].is_number() ? message["cost"].f64().value_or(0) : 0,
                      message["modelID"].is_string() ? std::string(message["modelID"].text()) : "unknown",
                      std::max<std::int64_t>(message["time"]["created"].i64().value_or(0), 0),
                      held_count(tokens["input"]),
                      held_count(tokens["output"]),
                      held_count(tokens["reasoning"]),
                      held_count(tokens["cache"]["read"]),
                      held_count(tokens["cache"]["write"])};
  // A message whose counts are all zero gives no row, even when it carries a cost.
  if (!candidate.input && !candidate.output && !candidate.reasoning && !candidate.cache_read &&
      !candidate.cache_write)
    return std::nullopt;
  return candidate;
}

struct SessionMessages {
  std::vector<Candidate> candidates;
  /// A message is still being written: the session is read again next time.
  bool pending = false;
};

// One unreadable row fails the whole session and drops the candidates gathered so far. A message
// whose JSON does not parse is passed over instead.
Result<SessionMessages> read_session(sql::Connection& opencode, const std::string& session) {
  SessionMessages read;
  auto messages =
      opencode.prepare("SELECT id, data FROM message WHERE session_id = ?1 ORDER BY time_created");
  if (!messages) return fail(AppError::database(fmt::format("准备消息查询失败: {}", messages.error())));
  messages->bind(1, session);
  for (;;) {
    const auto next = messages->step();
    if (!next) return fail(AppError::database(fmt::format("查询消息失败: {}", next.error())));
    if (!*next) break;
    auto id = messages->text(0);
    const auto data = messages->text(1);
    if (!id || !data) return fail(AppError::database("读取消息行失败: unreadable row"));
    if (auto candidate = candidate_of(std::move(*id), *data, read.pending))
      read.candidates.push_back(std::move(*candidate));
  }
  return read;
}

void note_failure(SessionSyncResult& total, std::string message) {
  log::warn("[OPENCODE-SYNC] {}", message);
  total.errors.push_back(std::move(message));
}

/// Writes the session's rows; false when one of them could not be written.
bool write_session(Database& database, const std::string& session, const std::vector<Candidate>& candidates,
                   SessionSyncResult& total) {
  bool written_all = true;
  for (const Candidate& candidate : candidates) {
    // The id is built from session and message, so a message read again comes with the same one.
    // Reasoning tokens are added to the output: 300 and 200 are stored as 500. Creation time is
    // cut to seconds, and the current time stands in when there is none.
    SessionUsageRow row{"opencode_session:" + session + ":" + candidate.id,
                        "_opencode_session",
                        "opencode",
                        candidate.model,
                        TokenCounts{candidate.input, saturating_add(candidate.output, candidate.reasoning),
                                    candidate.cache_read, candidate.cache_write},
                        session,
                        candidate.created > 0 ? candidate.created / 1000 : now_unix_seconds(),
                        "opencode_session"};
    row.insert_failure = "插入 OpenCode 会话日志失败: {}";
    // A cost of zero or less is not passed on as reported, and a reported one wins only if its
    // text parsed as a decimal.
    if (candidate.cost > 0) {
      row.reported_cost = Decimal::parse(shortest(candidate.cost));
      row.reported_cost_wins = row.reported_cost.has_value();
    }
    // Locked for one row at a time, so the database is released between rows.
    auto lock = database.lock();
    const auto written = write_session_usage_row(lock.connection(), row);
    if (!written) {
      note_failure(total, fmt::format("OpenCode 消息插入失败 {}: {}", row.request_id, written.error()));
      ++total.skipped;
      written_all = false;
      continue;
    }
    ++(*written == RowOutcome::Imported ? total.imported : total.skipped);
  }
  return written_all;
}

}  // namespace

Result<SessionSyncResult> OpenCodeUsageImporter::import(Database& database) const {
  SessionSyncResult total;
  const Path path = opencode_database_path();
  // Taken before anything is read: a change that lands during the run gives the file a later time
  // than the one saved below, so the next run looks again.
  const std::optional<std::int64_t> watermark = database_watermark(path);
  if (!watermark) return total;
  const std::string key = path_text(path);
  // The lock ends with the lambda, before the later steps take it again. The cursors are those
  // from the start of the run.
  const SessionSyncCursors cursors = TRY([&] {
    auto lock = database.lock();
    return load_session_sync_cursors(lock.connection());
  }());
  total.files_scanned = 1;
  if (const SessionSyncCursor* cursor = find_cursor(cursors, key);
      cursor && cursor->last_modified >= *watermark)
    return total;
  auto opencode = open_tool_database(path);
  if (!opencode) return fail(AppError::database(fmt::format("无法打开 opencode.db: {}", opencode.error())));
  const auto sessions = TRY(list_sessions(*opencode));

  bool run_failed = false;
  for (const auto& [session, mark] : sessions) {
    const std::string session_key = key + ":" + session;
    // Compared with the session's own mark, not the file time: the two come from different clocks
    // and units, and each is held only against the cursor under its own key.
    if (const SessionSyncCursor* cursor = find_cursor(cursors, session_key);
        cursor && cursor->last_modified >= mark)
      continue;
    const auto read = read_session(*opencode, session);
    if (!read) {
      note_failure(total, fmt::format("OpenCode 会话消息查询失败 {}: {}", session, read.error()));
      // The other sessions still get their turn, but the file's cursor stays back, so the next run
      // does not stop at the early return. Sessions already done are then skipped by their own
      // cursors.
      run_failed = true;
      continue;
    }
    if (!write_session(database, session, read->candidates, total)) {
      run_failed = true;
      continue;
    }
    // The finished messages are stored by now, but the session's cursor is left alone. This is no
    // failure: finishing the message writes to the database, which moves the file's watermark and
    // brings the next run back here.
    if (read->pending) continue;
    auto lock = database.lock();
    if (auto saved = upsert_session_sync_cursor(lock.connection(), session_key, mark, 0); !saved) {
      note_failure(total, fmt::format("OpenCode 会话同步状态更新失败 {}: {}", session, saved.error()));
      run_failed = true;
    }
  }
  if (!run_failed) {
    auto lock = database.lock();
    TRY(upsert_session_sync_cursor(lock.connection(), key, *watermark, 0));
  }
  if (total.imported > 0)
    log::info("[OPENCODE-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个会话", total.imported,
              total.skipped, sessions.size());
  return total;
}

}  // namespace quilvane
