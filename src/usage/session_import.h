// What the importers of the tools' session logs share: the result of a run, the per-file cursors, the test
// that keeps one model call from being counted twice, and the writing of an imported row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/path.h"
#include "base/record.h"
#include "base/result.h"
#include "usage/pricing.h"

namespace quilvane {

namespace sql {
class Connection;
}

struct SessionSyncResult {
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
  std::uint32_t files_scanned = 0;
  std::uint32_t suspected_duplicates = 0;
  std::uint32_t deferred_files = 0;
  std::vector<std::string> errors;

  /// Adds the counters without wrapping, and appends the errors.
  void merge(const SessionSyncResult& other);
  /// The same for one file's counts, whose caller has counted the file itself in `files_scanned`.
  void merge_file(const SessionSyncResult& file);

  static constexpr auto fields =
      record("SessionSyncResult", required("imported", &SessionSyncResult::imported),
             required("skipped", &SessionSyncResult::skipped),
             required("filesScanned", &SessionSyncResult::files_scanned),
             required("suspectedDuplicates", &SessionSyncResult::suspected_duplicates),
             required("deferredFiles", &SessionSyncResult::deferred_files),
             required("errors", &SessionSyncResult::errors));
};

struct SessionSyncCursor {
  std::int64_t last_modified = 0;
  std::int64_t last_line_offset = 0;
  std::int64_t last_synced_at = 0;
  std::optional<std::int64_t> last_byte_offset;
  std::optional<std::int64_t> last_tail_fingerprint;
};

/// Cursors by the file's path. A path stored with `\` separators is also found under its `/` form.
using SessionSyncCursors = std::map<std::string, SessionSyncCursor, std::less<>>;
Result<SessionSyncCursors> load_session_sync_cursors(sql::Connection& connection);
const SessionSyncCursor* find_cursor(const SessionSyncCursors& cursors, const std::string& path);

/// Replaces the row with a line cursor (the byte cursor and fingerprint become NULL).
Result<> upsert_session_sync_cursor(sql::Connection& connection, const std::string& path,
                                    std::int64_t modified, std::int64_t line_offset);
Result<> upsert_session_byte_cursor(sql::Connection& connection, const std::string& path,
                                    std::int64_t modified, std::int64_t byte_offset,
                                    std::uint32_t fingerprint);

/// The modification time in nanoseconds, held within 0 and the signed 64-bit range.
std::int64_t modified_ns(const Path& path, bool& ok);

/// Appends and keeps only the last 4,096 bytes.
void push_rolling_tail(std::string& buffer, std::string_view bytes);
/// Up to 4,096 bytes that end at `offset`.
Result<std::string> read_tail_before_offset(const Path& path, std::int64_t offset);

/// One imported model call.
struct SessionUsageRow {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  TokenCounts tokens;
  std::optional<std::string> session_id;
  std::int64_t created_at = 0;
  std::string data_source;
  /// A stored row of the same source takes this row's counts whenever they differ (a document that is
  /// rewritten as it goes), not only when the output grew.
  bool update_when_changed = false;
  /// What the tool itself says the call cost, in USD: the total when there is no price, or when the priced
  /// total is off by more than 1% and the tool's figure is not partial.
  std::optional<Decimal> reported_cost;
  bool reported_cost_partial = false;
  /// The reported cost is the total as it stands, with no price looked up.
  bool reported_cost_wins = false;
  std::int64_t latency_ms = 0;
  /// Whether the input count includes the cached tokens (1), for the statistics.
  std::optional<int> input_token_semantics;
  /// The model's prices as the caller already looked them up (an inner nothing: the model has none), so
  /// that a run asks for each model once; left empty, they are looked up here.
  std::optional<std::optional<ModelPrices>> prices;
  /// How a failed write of the row is told, in the importer's words.
  std::string_view insert_failure = "插入会话日志失败: {}";
};

enum class RowOutcome { Imported, Skipped };

/// Writes the row unless its call is already stored: by its request id (in the table, in the ledger of
/// entries ever imported, which outlives the rollup of old rows, or as the upstream id of a proxy row) or as
/// a proxy row of the same call. A row of the same source that comes back with a larger output count (a
/// response read while it streamed) has its counts and costs updated. The caller holds the lock, inside a
/// transaction. `cost_note`, when given, receives what the pricing of the row is worth a warning about (no
/// price, or a price far from the tool's own figure), or nothing.
Result<RowOutcome> write_session_usage_row(sql::Connection& connection, const SessionUsageRow& row,
                                           std::string* cost_note = nullptr);

/// `write_session_usage_row`, counted in `counts`: nothing where the row could not be written, which is
/// logged under `tag` and named in `counts.errors` with the file it came from.
std::optional<RowOutcome> write_counted_usage_row(sql::Connection& connection, const SessionUsageRow& row,
                                                  std::string_view tag, const Path& file,
                                                  SessionSyncResult& counts,
                                                  std::string* cost_note = nullptr);

/// Whether a proxy row recorded the same call (see `proxy_twin_condition_sql`).
Result<bool> proxy_twin_exists(sql::Connection& connection, const SessionUsageRow& row);

}  // namespace quilvane
