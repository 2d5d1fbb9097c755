#include "tools/codex/usage_import.h"

#include <map>
#include <mutex>
#include <variant>

#include <sys/stat.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "settings/tool_paths.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/codex/rollout_reading.h"
#include "tools/session_scan.h"

namespace quilvane {
namespace {

using codex_usage::canonical_uuid;
using codex_usage::line_time;
using codex_usage::parse_pair;
using codex_usage::Problem;
using codex_usage::read_rollout;
using codex_usage::Record;
using codex_usage::Rollout;
using codex_usage::rollout_thread_id;
using codex_usage::UsagePair;

// ---- Forks, and what is remembered of them across runs

using ThreadGroups = std::map<std::string, std::vector<Path>>;

/// What a parent's children are compared with: its token events with their times, up to its newest line.
struct ParentSummary {
  std::vector<std::pair<UsagePair, Timestamp>> entries;
  std::optional<Timestamp> latest;
  /// A token event without a valid time: the parent cannot be cut at a fork.
  bool missing_time = false;
};

struct Deferral {
  int kind = 0;  // 0: parent missing, 1: the file's own problem, 2: the parent cannot be used yet
  std::string text;
  std::int64_t modified = 0;
  std::int64_t size = 0;
  bool operator==(const Deferral&) const = default;
};

/// A file as it stood when it was read: while these stay, what was read of it holds.
struct FileStamp {
  std::int64_t modified = 0;
  std::int64_t size = 0;
  /// The device and inode: a file put in the place of another is another file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const Path& path) {
  struct stat status{};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  bool ok = false;
  const std::int64_t modified = modified_ns(path, ok);
  if (!ok) return std::nullopt;
  return FileStamp{modified, static_cast<std::int64_t>(status.st_size),
                   static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

/// Kept for the life of the process and emptied by the rebuild: the parents read (one summary serves every
/// child), the children's inherited counts, and the files that cannot be judged yet. The lock is held only
/// to look up or store an entry, never while a file is read.
struct CodexSyncState {
  std::mutex lock;
  std::map<std::string, std::pair<std::shared_ptr<const ParentSummary>, FileStamp>> parents;
  std::map<std::string, std::pair<FileStamp, std::size_t>> inherited;
  std::map<std::string, Deferral> deferrals;
};

CodexSyncState& sync_state() {
  static CodexSyncState state;
  return state;
}

Result<std::shared_ptr<const ParentSummary>, std::string> read_parent_summary(const Path& path) {
  LineReader reader(path);
  if (!reader.is_open())
    return fail(fmt::format("无法打开父 rollout {}: {}", path, reader.open_error().message()));
  const std::string key = path_text(path);
  const std::optional<FileStamp> stamp = stamp_of(path);
  CodexSyncState& state = sync_state();
  if (stamp) {
    const std::lock_guard hold(state.lock);
    if (const auto found = state.parents.find(key);
        found != state.parents.end() && found->second.second == *stamp)
      return found->second.first;
  }
  auto summary = std::make_shared<ParentSummary>();
  std::optional<std::string> line;
  while (reader.next(line)) {
    if (!line) continue;
    const auto value = parse_json(*line);
    if (!value || !value->is_object()) continue;
    const JsonView entry(*value);
    const auto time = line_time(entry);
    if (time && (!summary->latest || *time > *summary->latest)) summary->latest = time;
    if (entry["type"] != "event_msg" || entry["payload"]["type"] != "token_count" ||
        !entry["payload"]["info"].has_value())
      continue;
    const auto pair = parse_pair(entry["payload"]["info"]);
    if (!pair) continue;
    if (!time)
      summary->missing_time = true;
    else
      summary->entries.emplace_back(*pair, *time);
  }
  if (stamp) {
    const std::lock_guard hold(state.lock);
    state.parents.insert_or_assign(key, std::pair{summary, *stamp});
  }
  return summary;
}

Result<std::vector<UsagePair>, std::string> parent_pairs(const std::string& parent, Timestamp fork,
                                                         const ThreadGroups& groups) {
  const auto files = groups.find(parent);
  if (files == groups.end()) return fail(fmt::format("找不到父 rollout: {}", parent));
  std::optional<std::vector<UsagePair>> answer;
  for (const Path& path : files->second) {
    auto summary = read_parent_summary(path);
    if (!summary) return fail(std::move(summary.error()));
    const ParentSummary& read = **summary;
    if (read.missing_time) return fail(fmt::format("父 rollout {} 的 token_count 缺少有效 timestamp", path));
    if (!read.latest || *read.latest < fork)
      return fail(fmt::format("父 rollout {} 尚未写到 child fork 时刻", path));
    std::vector<UsagePair> pairs;
    for (const auto& [pair, time] : read.entries)
      if (time <= fork) pairs.push_back(pair);
    if (answer && *answer != pairs)
      return fail(fmt::format("父 rollout UUID {} 对应多个内容不一致的文件", parent));
    answer = std::move(pairs);
  }
  return *answer;
}

/// The child's leading records that occur, in order, among the parent's.
std::size_t inherited_count(const std::vector<Record>& records, const std::vector<UsagePair>& parent) {
  std::size_t position = 0, counted = 0;
  for (const Record& record : records) {
    const auto found =
        std::find(parent.begin() + static_cast<std::ptrdiff_t>(position), parent.end(), record.pair);
    if (found == parent.end()) break;
    position = static_cast<std::size_t>(found - parent.begin()) + 1;
    ++counted;
  }
  return counted;
}

/// How many of the child's leading records replay its parent; an unchanged child does not read its parent
/// again. A failure (a parent that cannot be used yet) is not remembered.
Result<std::size_t, std::string> resolve_inherited_count(const std::string& child, const FileStamp& stamp,
                                                         const std::vector<Record>& records,
                                                         const std::string& parent, Timestamp fork,
                                                         const ThreadGroups& groups) {
  CodexSyncState& state = sync_state();
  {
    const std::lock_guard hold(state.lock);
    if (const auto found = state.inherited.find(child); found != state.inherited.end() &&
                                                        found->second.first.modified == stamp.modified &&
                                                        found->second.first.size == stamp.size)
      return found->second.second;
  }
  auto pairs = parent_pairs(parent, fork, groups);
  if (!pairs) return fail(std::move(pairs.error()));
  const std::size_t count = inherited_count(records, *pairs);
  const std::lock_guard hold(state.lock);
  state.inherited.insert_or_assign(child, std::pair{stamp, count});
  return count;
}

void defer(const std::string& path, Deferral deferral) {
  CodexSyncState& state = sync_state();
  const std::lock_guard hold(state.lock);
  auto& stored = state.deferrals[path];
  if (stored == deferral) return;
  log::warn("[CODEX-SYNC] deferred {}: {}", path,
            deferral.kind == 0 ? fmt::format("找不到父 rollout {}", deferral.text) : deferral.text);
  stored = std::move(deferral);
}

// ---- Files

std::vector<Path> rollout_files(const Path& codex) {
  std::vector<Path> files;
  const auto walk = [&](auto& self, const Path& folder, int depth) -> void {
    std::error_code error;
    std::filesystem::directory_iterator listing(folder, error);
    if (error) return;
    for (const auto& entry : listing) {
      std::error_code kind;
      if (depth < 3 && entry.is_directory(kind))
        self(self, entry.path(), depth + 1);
      else if (entry.path().extension() == ".jsonl")
        files.push_back(entry.path());
    }
  };
  walk(walk, codex / "sessions", 0);
  std::error_code error;
  std::filesystem::directory_iterator archived(codex / "archived_sessions", error);
  if (!error)
    for (const auto& entry : archived)
      if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

struct FileOutcome {
  SessionSyncResult counts;
  bool deferred = false;
};

std::int64_t record_time(const Record& record) {
  if (record.timestamp)
    if (const auto time = parse_rfc3339(*record.timestamp)) return to_unix_seconds(*time);
  return now_unix_seconds();
}

/// Each model's prices, looked up once in a run.
using PriceCache = std::map<std::string, std::optional<ModelPrices>, std::less<>>;

/// The cursor of a rollout moved into the archive, which goes on from its old cursor: the furthest one of a
/// file of its name, stored again under its new path. None where it has none of its own yet and there is
/// none.
Result<const SessionSyncCursor*> cursor_of_rollout(Database& database, const Path& path,
                                                   const std::string& key, SessionSyncCursors& cursors) {
  const SessionSyncCursor* cursor = find_cursor(cursors, key);
  if (cursor || path.parent_path().filename() != "archived_sessions") return cursor;
  const SessionSyncCursor* best = nullptr;
  for (const auto& [other, stored] : cursors) {
    if (!other.ends_with("/" + path.filename().string()) && !other.ends_with("\\" + path.filename().string()))
      continue;
    if (!best || stored.last_line_offset > best->last_line_offset ||
        (stored.last_line_offset == best->last_line_offset && stored.last_modified > best->last_modified))
      best = &stored;
  }
  if (!best) return nullptr;
  const SessionSyncCursor carried = *best;
  auto lock = database.lock();
  TRY(upsert_session_sync_cursor(lock.connection(), key, carried.last_modified, carried.last_line_offset));
  return &(cursors[key] = carried);
}

/// Whether the file waits as it waited last time: unchanged since, and (for a fork) its parent still unread.
/// A deferral that no longer holds is forgotten.
bool still_deferred(const std::string& key, std::int64_t modified, std::int64_t size,
                    const ThreadGroups& groups) {
  CodexSyncState& state = sync_state();
  const std::lock_guard hold(state.lock);
  const auto found = state.deferrals.find(key);
  if (found == state.deferrals.end()) return false;
  const Deferral& deferral = found->second;
  if (deferral.modified == modified && deferral.size == size &&
      (deferral.kind == 1 || (deferral.kind == 0 && !groups.contains(deferral.text))))
    return true;
  state.deferrals.erase(found);
  return false;
}

/// Where one rollout's rows go: its thread, the session they are counted under and the file they come from.
struct RolloutRows {
  const Path& path;
  const std::string& thread;
  const std::string& session;
};

/// Writes one record's row in the open transaction; false (with the reason in `batch`) when it could not be.
bool write_record(sql::Connection& connection, const RolloutRows& rows, const Record& record,
                  PriceCache& prices, SessionSyncResult& batch) {
  SessionUsageRow row{fmt::format("codex_session:thread-v1:{}:{}", rows.thread, record.ordinal),
                      "_codex_session",
                      "codex",
                      record.model,
                      TokenCounts{record.input, record.output, record.cached, 0},
                      rows.session,
                      record_time(record),
                      "codex_session"};
  row.insert_failure = "插入 Codex 会话日志失败: {}";
  auto known = prices.find(row.model);
  if (known == prices.end())
    known =
        prices.emplace(row.model, lookup_model_prices(connection, normalize_codex_model(row.model))).first;
  row.prices = known->second;
  // A row of another request id with the same counts nearby is written all the same, and counted.
  const auto suspected = connection.query_integer(
      "SELECT EXISTS(SELECT 1 FROM proxy_request_logs WHERE app_type = 'codex' AND COALESCE(data_source, "
      "'proxy') = 'codex_session' AND request_id <> ?1 AND LOWER(model) = LOWER(?2) AND input_tokens = "
      "?3 AND "
      "output_tokens = ?4 AND cache_read_tokens = ?5 AND created_at BETWEEN ?6 - ?7 AND ?6 + ?7)",
      row.request_id, row.model, row.tokens.input, row.tokens.output, row.tokens.cache_read, row.created_at,
      600);
  const auto written = suspected ? write_session_usage_row(connection, row)
                                 : Result<RowOutcome>(fail(AppError::database(fmt::format(
                                       "查询疑似重复 Codex 会话用量失败: {}", suspected.error()))));
  if (!written) {
    log::warn("[CODEX-SYNC] 插入失败 ({}): {}", row.request_id, written.error());
    batch.errors.push_back(fmt::format("{}: {}: {}", rows.path, row.request_id, written.error()));
    return false;
  }
  if (*written == RowOutcome::Imported && suspected->value_or(0) != 0) {
    ++batch.suspected_duplicates;
    log::warn("[CODEX-SYNC] 疑似重复会话用量: request_id={}, model={}, input={}, output={}, cache_read={}",
              row.request_id, row.model, row.tokens.input, row.tokens.output, row.tokens.cache_read);
  }
  ++(*written == RowOutcome::Imported ? batch.imported : batch.skipped);
  return true;
}

/// Writes the selected records a thousand to a transaction; the cursor moves with the last batch, and only
/// when every row of the file went in.
Result<> write_records(Database& database, const RolloutRows& rows,
                       const std::vector<const Record*>& selected, const SessionSyncCursor& done,
                       PriceCache& prices, SessionSyncResult& counts) {
  const std::string key = path_text(rows.path);
  bool failed = false;
  for (std::size_t start = 0; start < selected.size(); start += 1000) {
    auto lock = database.lock();
    sql::Connection& connection = lock.connection();
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction)
      return fail(AppError::database(fmt::format("开启 Codex 会话写入事务失败: {}", transaction.error())));
    SessionSyncResult batch;
    const std::size_t end = std::min(selected.size(), start + 1000);
    for (std::size_t i = start; i < end; ++i)
      failed = !write_record(connection, rows, *selected[i], prices, batch) || failed;
    if (end == selected.size() && !failed)
      TRY(upsert_session_sync_cursor(connection, key, done.last_modified, done.last_line_offset));
    if (auto committed = transaction->commit(); !committed)
      return fail(AppError::database(fmt::format("提交 Codex 会话写入事务失败: {}", committed.error())));
    counts.merge(batch);
  }
  return {};
}

Result<FileOutcome> import_rollout(Database& database, const Path& path, const ThreadGroups& groups,
                                   SessionSyncCursors& cursors, PriceCache& prices) {
  const std::string key = path_text(path);
  struct stat status{};
  if (stat(path.c_str(), &status) != 0)
    return fail(AppError::config(fmt::format("无法读取文件元数据: {}", std::strerror(errno))));
  bool ok = false;
  const std::int64_t modified = modified_ns(path, ok);
  const std::int64_t size = status.st_size;
  const SessionSyncCursor* cursor = TRY(cursor_of_rollout(database, path, key, cursors));
  if (cursor && cursor->last_modified >= modified) return FileOutcome{};
  if (still_deferred(key, modified, size, groups)) return FileOutcome{{}, true};

  const Rollout rollout = TRY(read_rollout(path));
  const SessionSyncCursor done{modified, static_cast<std::int64_t>(rollout.lines)};
  const auto save_cursor = [&]() -> Result<> {
    auto lock = database.lock();
    return upsert_session_sync_cursor(lock.connection(), key, modified, rollout.lines);
  };
  const bool billable =
      std::any_of(rollout.records.begin(), rollout.records.end(), [](const Record& r) { return r.billable; });
  if (!billable) {
    TRY(save_cursor());
    return FileOutcome{};
  }
  const auto deferred = [&](int kind, std::string text) {
    defer(key, {kind, std::move(text), modified, size});
    return FileOutcome{{}, true};
  };
  const auto thread = rollout_thread_id(path);
  if (!thread) return deferred(1, "文件名缺少有效的尾部 UUID");
  if (!rollout.has_meta) return deferred(1, "含计费 token 但尚无 session_meta");
  if (const auto* problem = std::get_if<Problem>(&rollout.parent)) return deferred(1, problem->text);
  std::size_t inherited = 0;
  if (const auto* parent = std::get_if<std::string>(&rollout.parent)) {
    if (!rollout.meta_time) return deferred(1, "parented rollout 的 root meta 缺少有效 timestamp");
    auto count = resolve_inherited_count(key, FileStamp{modified, size}, rollout.records, *parent,
                                         *rollout.meta_time, groups);
    if (!count) return groups.contains(*parent) ? deferred(2, count.error()) : deferred(0, *parent);
    inherited = *count;
  }

  // The records after the cursor, but for those a fork replays from its parent.
  const std::int64_t after = cursor ? cursor->last_line_offset : 0;
  FileOutcome outcome;
  std::vector<const Record*> selected;
  for (std::size_t i = 0; i < rollout.records.size(); ++i) {
    const Record& record = rollout.records[i];
    if (!record.billable || record.line <= after) continue;
    if (i < inherited)
      ++outcome.counts.skipped;
    else
      selected.push_back(&record);
  }
  if (selected.empty()) {
    TRY(save_cursor());
    return outcome;
  }
  const std::string session = rollout.root_meta_id.value_or(*thread);
  TRY(write_records(database, RolloutRows{path, *thread, session}, selected, done, prices, outcome.counts));
  return outcome;
}

bool is_codex_rollout_cursor_path(std::string_view stored, const Path& codex) {
  const size_t slash = stored.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? stored : stored.substr(slash + 1);
  if (name.size() <= 7 || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  if (stem.size() < 36 || !canonical_uuid(stem.substr(stem.size() - 36))) return false;
  const Path path(stored);
  if (is_path_within(path, codex / "sessions") || is_path_within(path, codex / "archived_sessions"))
    return true;
  std::string forward(stored);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  for (std::string_view rest = forward; !rest.empty();) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part == "sessions" || part == "archived_sessions") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::string normalize_codex_model(std::string_view model) {
  if (const size_t slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c); });
  };
  if (model.size() >= 12) {
    const std::string_view tail = model.substr(model.size() - 11);
    if (tail[0] == '-' && digits(tail.substr(1, 4)) && tail[5] == '-' && digits(tail.substr(6, 2)) &&
        tail[8] == '-' && digits(tail.substr(9, 2)))
      model.remove_suffix(11);
  }
  if (model.size() >= 10) {
    const size_t dash = model.rfind('-');
    if (dash != std::string_view::npos && model.size() - dash - 1 == 8 && digits(model.substr(dash + 1)))
      model = model.substr(0, dash);
  }
  return std::string(model);
}

void reset_codex_sync_state() {
  CodexSyncState& state = sync_state();
  const std::lock_guard hold(state.lock);
  state.parents.clear();
  state.inherited.clear();
  state.deferrals.clear();
}

Result<> delete_codex_session_usage_rows(sql::Connection& connection, const Path& codex_dir) {
  const auto exists = [&](std::string_view table, std::string_view column) -> Result<bool> {
    const auto found = connection.query_integer(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1) AND "
        "EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)",
        table, column);
    if (!found) return fail(AppError::database(fmt::format("查询表 {} 失败: {}", table, found.error())));
    return found->value_or(0) != 0;
  };
  if (TRY(exists("proxy_request_logs", "data_source")))
    if (auto done = connection.execute("DELETE FROM proxy_request_logs WHERE data_source = 'codex_session'");
        !done)
      return fail(AppError::database(fmt::format("清理 Codex 会话明细失败: {}", done.error())));
  if (TRY(exists("usage_daily_rollups", "provider_id")))
    if (auto done =
            connection.execute("DELETE FROM usage_daily_rollups WHERE provider_id = '_codex_session'");
        !done)
      return fail(AppError::database(fmt::format("清理 Codex 用量汇总失败: {}", done.error())));
  // The ledger of imported entries goes too: the rebuild imports the same entries again.
  if (TRY(exists("session_usage_dedup", "data_source")))
    if (auto done = connection.execute("DELETE FROM session_usage_dedup WHERE data_source = 'codex_session'");
        !done)
      return fail(AppError::database(fmt::format("清理 Codex 会话明细失败: {}", done.error())));
  if (TRY(exists("session_log_sync", "file_path"))) {
    std::vector<std::string> paths;
    auto query = connection.prepare("SELECT file_path FROM session_log_sync");
    if (!query) return fail(AppError::database(fmt::format("读取会话同步 cursor 失败: {}", query.error())));
    for (;;) {
      const auto row = query->step();
      if (!row) return fail(AppError::database(fmt::format("查询会话同步 cursor 失败: {}", row.error())));
      if (!*row) break;
      auto path = query->text(0);
      if (!path) return fail(AppError::database(fmt::format("解析会话同步 cursor 失败: {}", path.error())));
      paths.push_back(std::move(*path));
    }
    for (const std::string& path : paths) {
      if (!is_codex_rollout_cursor_path(path, codex_dir)) continue;
      if (auto done = connection.execute("DELETE FROM session_log_sync WHERE file_path = ?1", path); !done)
        return fail(AppError::database(fmt::format("清理 Codex 同步 cursor 失败: {}", done.error())));
    }
  }
  return {};
}

Result<SessionSyncResult> CodexUsageImporter::import(Database& database) const {
  SessionSyncResult total;
  const std::vector<Path> files = rollout_files(get_codex_config_dir());
  ThreadGroups groups;
  for (const Path& path : files)
    if (const auto thread = rollout_thread_id(path)) groups[*thread].push_back(path);
  SessionSyncCursors cursors = TRY([&]() -> Result<SessionSyncCursors> {
    auto lock = database.lock();
    auto loaded = load_session_sync_cursors(lock.connection());
    if (!loaded) return fail(AppError::database(fmt::format("预载同步游标失败: {}", loaded.error())));
    return loaded;
  }());
  PriceCache prices;
  for (const Path& path : files) {
    auto outcome = import_rollout(database, path, groups, cursors, prices);
    if (!outcome) {
      const std::string message = fmt::format("Codex 会话文件解析失败 {}: {}", path, outcome.error());
      log::warn("[CODEX-SYNC] {}", message);
      total.errors.push_back(message);
      continue;
    }
    total.merge(outcome->counts);
    if (outcome->deferred) total.merge(SessionSyncResult{.deferred_files = 1});
  }
  total.files_scanned = static_cast<std::uint32_t>(std::min<std::size_t>(files.size(), 0xffffffffu));
  if (total.deferred_files || total.imported)
    log::info("[CODEX-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, deferred {} 个, 扫描 {} 个文件", total.imported,
              total.skipped, total.deferred_files, total.files_scanned);
  return total;
}

}  // namespace quilvane
