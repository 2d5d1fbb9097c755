#include "tools/grok/usage_import.h"

#include <sys/stat.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

constexpr std::string_view kUpdateMethod = "_x.ai/session/update";
constexpr std::uintmax_t kSizeLimit = 52428800;
constexpr int kMaxDepth = 16;

void collect_updates(const Path& folder, int depth, std::vector<Path>& out) {
  if (depth > kMaxDepth) {
    log::warn("Grok session directory traversal exceeded max depth {} at {}", kMaxDepth, folder);
    return;
  }
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return;
  for (const auto& entry : listing) {
    std::error_code kind;
    if (entry.is_symlink(kind)) {
      log::info("[GROK-SYNC] 跳过符号链接（不跟随）: {}", entry.path());
      continue;
    }
    if (entry.is_directory(kind))
      collect_updates(entry.path(), depth + 1, out);
    else if (entry.path().filename() == "updates.jsonl")
      out.push_back(entry.path());
  }
}

std::uint32_t capped(JsonView value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value.u64().value_or(0), 0xffffffffu));
}

struct Entry {
  std::string model;
  TokenCounts tokens;
  std::int64_t latency = 0;
  std::uint64_t ticks = 0;
  bool partial = false;
};

struct Turn {
  std::string prompt_id;
  std::vector<Entry> entries;
  std::int64_t time = 0;
  bool partial = false;
};

Entry read_entry(std::string model, JsonView usage) {
  return {
      std::move(model),
      TokenCounts{capped(usage["inputTokens"]), capped(usage["outputTokens"]),
                  capped(usage["cachedReadTokens"]), 0},
      static_cast<std::int64_t>(std::min<std::uint64_t>(usage["apiDurationMs"].u64().value_or(0), INT64_MAX)),
      usage["costUsdTicks"].u64().value_or(0), usage["costIsPartial"].boolean().value_or(false)};
}

std::optional<Turn> read_turn(JsonView line) {
  const JsonView update = line["params"]["update"];
  if (line["method"] != kUpdateMethod || !line["params"].is_object() || !update.is_object())
    return std::nullopt;
  if (update["sessionUpdate"].is_string() && update["sessionUpdate"] != "turn_completed") return std::nullopt;
  const JsonView usage = update["usage"];
  if (!usage.is_object()) return std::nullopt;
  Turn turn;
  turn.prompt_id = std::string(update["prompt_id"].text());
  const JsonView time = line["timestamp"];
  if (const auto text = time.string()) {
    const auto parsed = parse_rfc3339(*text);
    if (!parsed) return std::nullopt;
    turn.time = to_unix_seconds(*parsed);
  } else if (const auto number = time.i64()) {
    turn.time = *number > 100000000000 ? *number / 1000 : *number;
  } else {
    return std::nullopt;
  }
  turn.partial = usage["costIsPartial"].boolean().value_or(false);
  if (!usage["modelUsage"].members().empty()) {
    for (const JsonMember& member : usage["modelUsage"].members())
      turn.entries.push_back(read_entry(std::string(member.key()), JsonView(member.value())));
    std::sort(turn.entries.begin(), turn.entries.end(),
              [](const Entry& a, const Entry& b) { return a.model < b.model; });
  } else {
    turn.entries.push_back(read_entry("unknown", usage));
  }
  return turn;
}

/// Whether the proxy logged the calls of a turn of several: a turn's usage sums its calls, so its counts are
/// those of the proxy's rows of its model made since the turn before (or within ten minutes), added up. A
/// turn of one call is found as the other tools' calls are, when its row is written.
Result<bool> proxy_logged_turn(sql::Connection& connection, const Entry& entry, std::int64_t since,
                               std::int64_t until) {
  const auto found = connection.query_integer(
      "SELECT COUNT(*) > 1 AND SUM(input_tokens) = ?2 AND SUM(output_tokens) = ?3 AND SUM(cache_read_tokens) "
      "= ?4 FROM proxy_request_logs WHERE COALESCE(data_source, 'proxy') = 'proxy' AND app_type = "
      "'grokbuild' AND created_at > ?5 AND created_at <= ?6 + 60 AND (LOWER(model) IN (LOWER(?1), 'unknown') "
      "OR LOWER(COALESCE(request_model, '')) = LOWER(?1) OR LOWER(?1) = 'unknown')",
      entry.model, entry.tokens.input, entry.tokens.output, entry.tokens.cache_read, since, until);
  if (!found) return fail(AppError::database(fmt::format("查询 Grok 接管活动失败: {}", found.error())));
  return found->value_or(0) != 0;
}

Result<> import_updates(Database& database, const Path& path, std::int64_t modified,
                        SessionSyncResult& total) {
  const auto text = read_session_file(path);
  if (!text) return fail(AppError::config(fmt::format("无法读取文件: {}", text.error())));
  std::vector<Turn> turns;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const auto value = parse_json(line);
    if (!value) continue;
    if (auto turn = read_turn(JsonView(*value))) turns.push_back(std::move(*turn));
  }
  const std::string folder = path.parent_path().filename().native();
  const std::string session = is_valid_utf8(folder) ? folder : "unknown";
  SessionSyncResult counts;
  bool deferred = false, failed = false;
  const std::int64_t now = now_unix_seconds();
  for (std::size_t index = 0; index < turns.size(); ++index) {
    const Turn& turn = turns[index];
    // The newest turns wait ten minutes, so that the proxy's row of the same call is in first; a turn that
    // went through the proxy is then known by its model and counts, as the other tools' calls are.
    if (now - turn.time < 600) {
      deferred = true;
      break;
    }
    const std::int64_t since =
        index > 0 && turns[index - 1].time < turn.time ? turns[index - 1].time : turn.time - 600;
    for (const Entry& entry : turn.entries) {
      if (entry.tokens.input == 0 && entry.tokens.output == 0 && entry.tokens.cache_read == 0) continue;
      const auto through_proxy = [&] {
        auto lock = database.lock();
        return proxy_logged_turn(lock.connection(), entry, since, turn.time);
      }();
      if (!through_proxy) return fail(through_proxy.error());
      if (*through_proxy) {
        ++counts.skipped;
        continue;
      }
      SessionUsageRow row{
          fmt::format("grok_session:{}:{}:{}", session,
                      turn.prompt_id.empty() ? fmt::format("idx{}", index) : turn.prompt_id, entry.model),
          "_grok_session",
          "grokbuild",
          entry.model,
          entry.tokens,
          session,
          turn.time,
          "grok_session",
          true};
      row.insert_failure = "插入 Grok Build 会话日志失败: {}";
      if (entry.ticks) row.reported_cost = Decimal(entry.ticks).divided_by_power_of_ten(10);
      row.reported_cost_partial = turn.partial || entry.partial;
      row.latency_ms = entry.latency;
      row.input_token_semantics = 1;
      auto lock = database.lock();
      std::string note;
      const auto written = write_counted_usage_row(lock.connection(), row, "GROK-SYNC", path, counts, &note);
      if (!written) {
        failed = true;
        continue;
      }
      if (*written == RowOutcome::Imported && !note.empty()) log::warn("[GROK-SYNC] {}", note);
    }
  }
  if (!deferred && !failed) {
    auto lock = database.lock();
    TRY(upsert_session_sync_cursor(lock.connection(), path_text(path), modified,
                                   static_cast<std::int64_t>(turns.size())));
  }
  if (deferred) counts.deferred_files = 1;
  total.merge_file(counts);
  return {};
}

}  // namespace

Result<SessionSyncResult> GrokUsageImporter::import(Database& database) const {
  SessionSyncResult total;
  std::vector<Path> files;
  const Path grok = get_grok_config_dir();
  for (const Path& dir : {grok / "sessions", grok / "archived_sessions"}) collect_updates(dir, 0, files);
  total.files_scanned = static_cast<std::uint32_t>(files.size());
  if (files.empty()) return total;
  const SessionSyncCursors cursors = TRY([&] {
    auto lock = database.lock();
    return load_session_sync_cursors(lock.connection());
  }());
  for (const Path& path : files) {
    struct stat status{};
    bool ok = stat(path.c_str(), &status) == 0;
    Result<> done =
        ok ? Result<>() : fail(AppError::config(fmt::format("无法读取文件元数据: {}", std::strerror(errno))));
    if (ok && static_cast<std::uintmax_t>(status.st_size) > kSizeLimit) {
      log::warn("Grok session log too large ({} bytes), skipping: {}", status.st_size, path);
      continue;
    }
    const std::int64_t modified = ok ? modified_ns(path, ok) : 0;
    const SessionSyncCursor* cursor = find_cursor(cursors, path_text(path));
    if (done && cursor && cursor->last_modified >= modified) continue;
    if (done) done = import_updates(database, path, modified, total);
    if (!done) {
      const std::string message = fmt::format("Grok Build 会话文件解析失败 {}: {}", path, done.error());
      log::warn("[GROK-SYNC] {}", message);
      total.errors.push_back(message);
    }
  }
  if (total.imported > 0)
    log::info("[GROK-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件, 延后 {} 个文件", total.imported,
              total.skipped, total.files_scanned, total.deferred_files);
  return total;
}

}  // namespace quilvane
