/*
 * Stores model calls read from session logs in `proxy_request_logs` and keeps the cursors that
 * tell how far each log file was read. A row is priced first, then checked against the stored row
 * with its request id, the ledger `session_usage_dedup` and the proxy rows, and it is inserted
 * only when all three checks find nothing. The insert adds a ledger entry too, so both statements
 * belong in one transaction of the caller. Errors travel as `Result` values up to
 * `write_counted_usage_row`, which turns them into entries of a `SessionSyncResult`.
 */
#include "usage/session_import.h"

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/time.h"
#include "platform/files.h"
#include "store/sqlite.h"
#include "store/usage_history.h"

namespace quilvane {
namespace {

// Adds in 64 bits, where two 32-bit values cannot wrap, then clamps: 4294967290 + 10 gives
// 4294967295, not 4.
std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

std::string with_forward_slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

void SessionSyncResult::merge(const SessionSyncResult& other) {
  imported = saturating_sum(imported, other.imported);
  skipped = saturating_sum(skipped, other.skipped);
  files_scanned = saturating_sum(files_scanned, other.files_scanned);
  suspected_duplicates = saturating_sum(suspected_duplicates, other.suspected_duplicates);
  deferred_files = saturating_sum(deferred_files, other.deferred_files);
  errors.insert(errors.end(), other.errors.begin(), other.errors.end());
}

void SessionSyncResult::merge_file(const SessionSyncResult& file) {
  // `merge` adds `files_scanned` too, so the old value is put back afterwards: with 3 here and 1
  // in `file`, the count stays 3 while the other counters and the errors are taken over.
  const std::uint32_t files = files_scanned;
  merge(file);
  files_scanned = files;
}

// Reads the whole table at once, so that `find_cursor` needs no query per file. One unreadable row
// fails the load; no partial map is returned.
Result<SessionSyncCursors> load_session_sync_cursors(sql::Connection& connection) {
  SessionSyncCursors cursors;
  auto query = connection.prepare(
      "SELECT file_path, last_modified, last_line_offset, last_synced_at, last_byte_offset, "
      "last_tail_fingerprint "
      "FROM session_log_sync");
  if (!query) return fail(AppError::database(fmt::format("预取同步游标失败: {}", query.error())));
  for (;;) {
    const auto row = query->step();
    // A step has three results: an error, false once the rows are used up, and true with a row to
    // read.
    if (!row) return fail(AppError::database(fmt::format("预取同步游标失败: {}", row.error())));
    if (!*row) break;
    auto path = query->text(0);
    const auto modified = query->integer(1);
    const auto lines = query->integer(2);
    const auto synced = query->integer(3);
    const auto bytes = query->optional_integer(4);
    const auto fingerprint = query->optional_integer(5);
    // For the byte offset and the fingerprint this tests only whether the read failed. A NULL
    // there is normal, since a line cursor leaves both empty, and it arrives as an empty optional.
    if (!path || !modified || !lines || !synced || !bytes || !fingerprint)
      return fail(AppError::database("预取同步游标失败: unreadable row"));
    cursors[std::move(*path)] = {*modified, *lines, *synced, *bytes, *fingerprint};
  }
  // A path written with backslashes by another build still finds its file.
  std::vector<std::pair<std::string, SessionSyncCursor>> aliases;
  // The aliases are gathered in a list of their own, so that the map does not change while it is
  // walked.
  for (const auto& [path, cursor] : cursors) {
    if (path.find('\\') != std::string::npos) aliases.emplace_back(with_forward_slashes(path), cursor);
  }
  // `try_emplace` leaves an existing entry alone: a cursor stored under the `/` form wins over one
  // converted from the `\` form.
  for (auto& [path, cursor] : aliases) cursors.try_emplace(std::move(path), cursor);
  return cursors;
}

// Null means the file has no cursor yet. The pointer refers into the map, so it must not outlive
// the map or the entry.
const SessionSyncCursor* find_cursor(const SessionSyncCursors& cursors, const std::string& path) {
  const auto found = cursors.find(path);
  return found == cursors.end() ? nullptr : &found->second;
}

Result<> upsert_session_sync_cursor(sql::Connection& connection, const std::string& path,
                                    std::int64_t modified, std::int64_t line_offset) {
  // REPLACE removes the old row as a whole, so a byte offset or fingerprint stored earlier does
  // not survive. It relies on `file_path` being unique in the table.
  const auto done = connection.execute(
      "INSERT OR REPLACE INTO session_log_sync (file_path, last_modified, last_line_offset, last_synced_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      path, modified, line_offset, now_unix_seconds());
  if (!done) return fail(AppError::database(fmt::format("更新同步状态失败: {}", done.error())));
  return {};
}

Result<> upsert_session_byte_cursor(sql::Connection& connection, const std::string& path,
                                    std::int64_t modified, std::int64_t byte_offset,
                                    std::uint32_t fingerprint) {
  // The line offset is set to 0, so a row holds a position in bytes or in lines, not both. The
  // fingerprint is widened to 64 bits, which keeps values above 2147483647 positive.
  const auto done = connection.execute(
      "INSERT OR REPLACE INTO session_log_sync (file_path, last_modified, last_line_offset, last_synced_at, "
      "last_byte_offset, last_tail_fingerprint) VALUES (?1, ?2, 0, ?3, ?4, ?5)",
      path, modified, now_unix_seconds(), byte_offset, static_cast<std::int64_t>(fingerprint));
  if (!done) return fail(AppError::database(fmt::format("更新同步状态失败: {}", done.error())));
  return {};
}

std::int64_t modified_ns(const Path& path, bool& ok) {
  struct stat status{};
  // `ok` alone tells a failed `stat` from a real 0: a file dated before 1970 also gives 0, but
  // with `ok` true.
  ok = stat(path.c_str(), &status) == 0;
  if (!ok) return 0;
  if (status.st_mtim.tv_sec < 0) return 0;
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  const auto seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  // Tested before multiplying, because signed overflow is undefined. With 9223372036 s and
  // 900000000 ns the right side is 9223372035, so the limit is returned; with 854775807 ns it is
  // 9223372036 and the exact sum still fits.
  if (seconds > (limit - status.st_mtim.tv_nsec) / 1000000000) return limit;
  return seconds * 1000000000 + status.st_mtim.tv_nsec;
}

void push_rolling_tail(std::string& buffer, std::string_view bytes) {
  buffer.append(bytes);
  // Drops bytes from the front: 4,000 held plus 200 new makes 4,200, so the first 104 go. The
  // window must stay as long as the one in `read_tail_before_offset`, or the two would give
  // different tails for the same position.
  if (buffer.size() > 4096) buffer.erase(0, buffer.size() - 4096);
}

Result<std::string> read_tail_before_offset(const Path& path, std::int64_t offset) {
  if (offset <= 0) return std::string();
  // Near the start of the file the tail is shorter: offset 10000 reads 4,096 bytes from 5904,
  // offset 100 reads 100 bytes from 0.
  const std::int64_t count = std::min<std::int64_t>(offset, 4096);
  auto file = ReadableFile::open(path);
  if (!file) return fail(AppError::config(fmt::format("无法定位文件偏移: {}", file.error().text())));
  auto tail = file->read_at(static_cast<std::uint64_t>(offset - count), static_cast<std::size_t>(count));
  if (!tail) return fail(AppError::config(fmt::format("无法读取游标边界尾部: {}", tail.error().text())));
  // A short read means that the file now ends before `offset`. That is an error, so the caller
  // never takes a shorter tail for the real one.
  if (tail->size() != static_cast<std::size_t>(count))
    return fail(AppError::config("无法读取游标边界尾部: unexpected end of file"));
  return std::move(*tail);
}

Result<bool> proxy_twin_exists(sql::Connection& connection, const SessionUsageRow& row) {
  // The text does not depend on the row, so it is built once. The eight placeholders must keep the
  // order of the values passed below.
  static const std::string statement =
      fmt::format("SELECT EXISTS (SELECT 1 FROM proxy_request_logs l WHERE {})",
                  proxy_twin_condition_sql("l", {"?1", "?2", "?3", "?4", "?5", "?6", "?7", "?8"}));
  const auto found = connection.query_integer(statement, row.request_id, row.app_type, row.model,
                                              row.tokens.input, row.tokens.output, row.tokens.cache_read,
                                              row.tokens.cache_creation, row.created_at);
  if (!found) return fail(AppError::database(fmt::format("查询重复代理用量日志失败: {}", found.error())));
  return found->value_or(0) != 0;
}

namespace {

/// What the row costs, by the local prices or the cost the tool reported, with a note where the two part or
/// neither is known.
UsageCost session_row_cost(sql::Connection& connection, const SessionUsageRow& row, std::string& note) {
  // The total comes from the first source that applies: a reported cost that wins outright, local
  // prices, any reported cost, and otherwise the default cost. Prices handed over as an inner
  // nothing count as looked up, so the choice moves on without a second lookup.
  UsageCost cost;
  if (row.reported_cost && row.reported_cost_wins) {
    cost.total_cost = *row.reported_cost;
  } else if (const auto prices = row.prices ? *row.prices : lookup_model_prices(connection, row.model)) {
    cost = calculate_usage_cost(row.tokens, *prices, Decimal(1), input_includes_cache_for_app(row.app_type));
    // A partial report is only a lower bound, so a higher local total does not contradict it and
    // is kept.
    if (row.reported_cost && !row.reported_cost_partial) {
      const Decimal difference = cost.total_cost - *row.reported_cost;
      const Decimal off = difference.is_negative() ? -difference : difference;
      // The tolerance is 1% of the reported cost, but at least 0.000001. With 0.50 reported and
      // 0.51 computed, the difference of 0.01 exceeds 0.005, and 0.50 becomes the total.
      const Decimal share = *row.reported_cost * Decimal(1, 2);
      const Decimal threshold = share > Decimal(1, 6) ? share : Decimal(1, 6);
      if (off > threshold) {
        note = fmt::format(
            "本地定价与 CLI 自报成本偏差超阈值，total 已以自报为准，请更新本地定价: model={} local={} "
            "reported={} request_id={}",
            row.model, cost.total_cost.to_string(), row.reported_cost->to_string(), row.request_id);
        // Only the total is replaced. The input, output and cache costs stay at local prices, so
        // they need not add up to it.
        cost.total_cost = *row.reported_cost;
      }
    }
  } else if (row.reported_cost) {
    cost.total_cost = *row.reported_cost;
    // A model that counts as unknown has no price entry to ask for, so it gets no note.
    if (!is_unknown_model(row.model)) {
      note = fmt::format("模型定价未找到，采用 CLI 自报成本入账{}: model={} total={} request_id={}",
                         row.reported_cost_partial ? "（上游标记为部分费用，实际为下界）" : "", row.model,
                         cost.total_cost.to_string(), row.request_id);
    }
  } else if (!is_unknown_model(row.model)) {
    note = fmt::format("模型定价未找到且无自报成本，成本记 0: model={} request_id={}", row.model,
                       row.request_id);
  }
  return cost;
}

/// The row of the same request the log holds already, updated where this reading is the final one: nothing
/// when the log has none.
Result<std::optional<RowOutcome>> update_stored_row(sql::Connection& connection, const SessionUsageRow& row,
                                                    const std::string (&costs)[5]) {
  auto stored = connection.prepare(
      "SELECT output_tokens, COALESCE(data_source, 'proxy'), input_tokens, cache_read_tokens, model, "
      "latency_ms "
      "FROM proxy_request_logs WHERE request_id = ?1");
  if (!stored) return fail(AppError::database(fmt::format("查询 request_id 失败: {}", stored.error())));
  stored->bind(1, row.request_id);
  const auto has_row = stored->step();
  if (!has_row) return fail(AppError::database(fmt::format("查询 request_id 失败: {}", has_row.error())));
  if (!*has_row) return std::nullopt;
  const std::int64_t output = stored->integer(0).value_or(0);
  const std::string source = stored->text(1).value_or("");
  const bool changed = stored->integer(2).value_or(0) != row.tokens.input || output != row.tokens.output ||
                       stored->integer(5).value_or(0) != row.latency_ms ||
                       stored->integer(3).value_or(0) != row.tokens.cache_read ||
                       stored->text(4).value_or("") != row.model;
  // By default only a larger output count is news: 120 stored and 450 read updates the row, 120
  // read again does not. With `update_when_changed` the counts may also fall.
  const bool take = row.update_when_changed ? changed : output < row.tokens.output;
  // Skipped, not nothing: nothing would send the caller on to the insert. A row from another
  // source keeps its own counts.
  if (source != row.data_source || !take) return RowOutcome::Skipped;
  // The same response read again after it finished streaming: its final counts win.
  const auto updated = connection.execute(
      "UPDATE proxy_request_logs SET input_tokens = ?2, output_tokens = ?3, cache_read_tokens = ?4, "
      "cache_creation_tokens = ?5, input_cost_usd = ?6, output_cost_usd = ?7, cache_read_cost_usd = ?8, "
      "cache_creation_cost_usd = ?9, total_cost_usd = ?10, model = ?11, request_model = ?11, latency_ms = "
      "?12 "
      "WHERE request_id = ?1",
      row.request_id, row.tokens.input, row.tokens.output, row.tokens.cache_read, row.tokens.cache_creation,
      costs[0], costs[1], costs[2], costs[3], costs[4], row.model, row.latency_ms);
  if (!updated)
    return fail(AppError::database(fmt::format(fmt::runtime(row.insert_failure), updated.error())));
  return *updated > 0 ? RowOutcome::Imported : RowOutcome::Skipped;
}

}  // namespace

Result<RowOutcome> write_session_usage_row(sql::Connection& connection, const SessionUsageRow& row,
                                           std::string* cost_note) {
  std::string note;
  const UsageCost cost = session_row_cost(connection, row, note);
  // Handed over before the duplicate checks, so a skipped row can carry a note too. An empty note
  // clears what the string held before.
  if (cost_note) *cost_note = std::move(note);
  const std::string costs[] = {cost.input_cost.to_string(), cost.output_cost.to_string(),
                               cost.cache_read_cost.to_string(), cost.cache_creation_cost.to_string(),
                               cost.total_cost.to_string()};

  if (const auto updated = TRY(update_stored_row(connection, row, costs))) return *updated;
  // Needed besides the check above because a rolled-up row is gone from the log, while its ledger
  // entry remains.
  const auto known = connection.query_integer(
      "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND request_id = ?2)",
      row.data_source, row.request_id);
  if (!known) return fail(AppError::database(fmt::format("查询 request_id 失败: {}", known.error())));
  if (known->value_or(0) != 0) return RowOutcome::Skipped;
  // A row skipped here gets no ledger entry, so the next reading checks it against the proxy rows
  // again.
  if (TRY(proxy_twin_exists(connection, row))) return RowOutcome::Skipped;

  // `?4` fills both model columns and `?15` both `provider_type` and `data_source`. The numbers
  // follow the order of the arguments, not that of the columns, so a new value is best added at
  // the end.
  const auto inserted = connection.execute(
      "INSERT OR IGNORE INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
      "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, input_cost_usd, "
      "output_cost_usd, "
      "cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, "
      "status_code, "
      "error_message, session_id, provider_type, is_streaming, cost_multiplier, created_at, data_source, "
      "input_token_semantics) "
      "VALUES "
      "(?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?17, NULL, 200, NULL, ?14, ?15, 1, "
      "'1.0', "
      "?16, ?15, COALESCE(?18, 0))",
      row.request_id, row.provider_id, row.app_type, row.model, row.tokens.input, row.tokens.output,
      row.tokens.cache_read, row.tokens.cache_creation, costs[0], costs[1], costs[2], costs[3], costs[4],
      row.session_id, row.data_source, row.created_at, row.latency_ms, row.input_token_semantics);
  // `insert_failure` is a format string known only at run time, hence `fmt::runtime`. It may hold
  // one `{}` for the error; a second would make fmt throw.
  if (!inserted)
    return fail(AppError::database(fmt::format(fmt::runtime(row.insert_failure), inserted.error())));
  // Remembered for good, so that the rollup of old rows never lets the entry in again.
  const auto recorded = connection.execute(
      "INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, semantic_id, has_entry_id) "
      "VALUES (?1, ?2, ?2, 1)",
      row.data_source, row.request_id);
  if (!recorded)
    return fail(AppError::database(fmt::format(fmt::runtime(row.insert_failure), recorded.error())));
  // The insert ignores conflicts, so zero changed rows means that nothing was stored, and the call
  // counts as skipped.
  return *inserted > 0 ? RowOutcome::Imported : RowOutcome::Skipped;
}

std::optional<RowOutcome> write_counted_usage_row(sql::Connection& connection, const SessionUsageRow& row,
                                                  std::string_view tag, const Path& file,
                                                  SessionSyncResult& counts, std::string* cost_note) {
  const auto outcome = write_session_usage_row(connection, row, cost_note);
  // A failed row raises neither counter and shows up only in `errors`; the caller can go on with
  // the next row.
  if (!outcome) {
    log::warn("[{}] 插入失败 ({}): {}", tag, row.request_id, outcome.error());
    counts.errors.push_back(fmt::format("{}: {}: {}", file, row.request_id, outcome.error()));
    return std::nullopt;
  }
  ++(*outcome == RowOutcome::Imported ? counts.imported : counts.skipped);
  return *outcome;
}

}  // namespace quilvane
