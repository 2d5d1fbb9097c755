#include "live/codex/codex_history_rewrite.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "live/codex/codex_live_files.h"
#include "platform/files.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace quilvane {
namespace {

constexpr std::size_t kRestoreChunk = 500;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBackupPagesPerStep = 5;
constexpr std::chrono::milliseconds kBackupPause{25};

/// What a session file looked like before its content was read.
struct FileStamp {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
};

Result<FileStamp> stamp_file(const Path& path) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return fail(AppError::io(path, error));
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::io(path, error));
  return FileStamp{modified, size};
}

Result<> ensure_session_file_unchanged(const Path& path, const FileStamp& before) {
  const FileStamp now = TRY(stamp_file(path));
  if (now.modified != before.modified || now.size != before.size)
    return fail_message("Codex session file changed during migration: {}", path);
  return {};
}

AppError state_error(std::string_view message, std::string_view cause) {
  return AppError::database(fmt::format(fmt::runtime(message), cause));
}

/// Rewrites the session file's matching `session_meta` lines; true when it wrote the file.
using LineRule = std::function<bool(const JsonObject& payload)>;

Result<bool> rewrite_session_file(Files& files, const Path& file, const Path& codex_dir,
                                  const Path& backup_dir, const LineRule& matches,
                                  std::string_view new_bucket) {
  const FileStamp stamp = TRY(stamp_file(file));
  const std::string text = TRY(files.read_text_file(file, kDataFileLimit));
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const bool has_newline = end != std::string::npos;
    const std::string_view line(text.data() + start, (has_newline ? end : text.size()) - start);
    start = has_newline ? end + 1 : text.size();

    std::optional<std::string> rewritten;
    if (is_session_meta_candidate(line)) {
      if (auto value = parse_json(line); value && value->is_object()) {
        JsonObject& object = value->as_object();
        Json* payload = object.if_contains("payload");
        if (JsonView(*value)["type"] == "session_meta" && payload && payload->is_object() &&
            matches(payload->as_object())) {
          payload->as_object()["model_provider"] = new_bucket;
          rewritten = write_json(*value);
        }
      }
    }
    if (rewritten) {
      out += *rewritten;
      changed = true;
    } else {
      out += line;
    }
    if (has_newline) out += '\n';
  }
  if (!changed) return false;
  TRY(ensure_session_file_unchanged(file, stamp));
  TRY(backup_codex_session_file(files, file, codex_dir, backup_dir));
  TRY(ensure_session_file_unchanged(file, stamp));
  TRY(files.write_file_atomically(file, out));
  return true;
}

std::vector<Path> session_files(const Path& codex_dir) {
  std::vector<Path> files = collect_codex_jsonl_files(codex_dir / "sessions", 8);
  for (Path& path : collect_codex_jsonl_files(codex_dir / "archived_sessions", 4))
    files.push_back(std::move(path));
  return files;
}

Result<std::uint64_t> rewrite_session_files(Files& files, const Path& codex_dir, const Path& backup_dir,
                                            const LineRule& matches, std::string_view new_bucket) {
  std::uint64_t count = 0;
  for (const Path& file : session_files(codex_dir))
    if (TRY(rewrite_session_file(files, file, codex_dir, backup_dir, matches, new_bucket))) ++count;
  return count;
}

void collect_files(const Path& folder, int level, int limit, std::string_view extension,
                   std::vector<Path>& out) {
  std::error_code error;
  if (level > limit || !std::filesystem::is_directory(folder, error)) return;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    log::debug("Failed to read Codex session directory {}: {}", folder, error.message());
    return;
  }
  for (const auto& entry : entries) {
    std::error_code entry_error;
    if (entry.is_directory(entry_error)) {
      collect_files(entry.path(), level + 1, limit, extension, out);
    } else if (!entry_error && entry.path().extension() == extension) {
      out.push_back(entry.path());
    }
  }
}

/// The state database, opened for the move, or nothing when it has no `threads.model_provider`.
Result<std::optional<sql::Connection>> open_state_db(const Path& path) {
  auto opened = sql::Connection::open(path);
  if (!opened) return fail(state_error("打开 Codex state DB 失败: {}", opened.error().detail()));
  sql::Connection connection = std::move(*opened);
  if (sqlite3_busy_timeout(connection.raw(), kBusyTimeoutMs) != SQLITE_OK)
    return fail(state_error("设置 Codex state DB busy_timeout 失败: {}", connection.error_text()));
  if (!TRY(table_exists(connection, "threads")) || !TRY(has_column(connection, "threads", "model_provider")))
    return std::nullopt;
  return std::optional<sql::Connection>(std::move(connection));
}

std::vector<Path> existing_state_dbs(Files& files, const Path& codex_dir, std::string_view config) {
  std::vector<Path> out;
  for (Path& path : get_codex_state_db_path(codex_dir, config))
    if (files.path_exists(path)) out.push_back(std::move(path));
  return out;
}

/// The fixed parameters first, then the ids.
std::vector<std::string> parameters(std::initializer_list<std::string_view> fixed,
                                    std::span<const std::string> ids) {
  std::vector<std::string> out(fixed.begin(), fixed.end());
  out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

Result<std::int64_t> count_rows(sql::Connection& connection, const std::string& sql,
                                const std::vector<std::string>& params) {
  sql::Statement statement = TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) statement.bind(static_cast<int>(i + 1), params[i]);
  if (!TRY(statement.step())) return 0;
  return TRY(statement.integer(0));
}

Result<int> update_rows(sql::Connection& connection, const std::string& sql,
                        const std::vector<std::string>& params) {
  sql::Statement statement = TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) statement.bind(static_cast<int>(i + 1), params[i]);
  return statement.run();
}

template <class T>
Result<T> as_state_error(Result<T> result, std::string_view message) {
  if (!result) return fail(state_error(message, result.error().detail()));
  return result;
}

}  // namespace

bool is_session_meta_candidate(std::string_view line) {
  return line.contains("\"session_meta\"") && line.contains("\"model_provider\"");
}

std::vector<Path> collect_codex_jsonl_files(const Path& folder, int depth_limit) {
  std::vector<Path> out;
  collect_files(folder, 0, depth_limit, ".jsonl", out);
  return out;
}

std::vector<Path> collect_sqlite_files(const Path& folder) {
  std::vector<Path> out;
  collect_files(folder, 0, 4, ".sqlite", out);
  return out;
}

Path backup_relative_path(const Path& file, const Path& codex_dir) {
  if (is_path_within(file, codex_dir)) {
    const Path relative =
        normalize_path_lexically(file).lexically_relative(normalize_path_lexically(codex_dir));
    if (!relative.empty() && relative != ".") return relative;
  }
  const std::string name = file.filename().empty() ? "file" : file.filename().string();
  const std::string hash = hex_encode_lower(sha256(path_text(file)).substr(0, 8));
  return Path("external") / fmt::format("{}-{}", hash, name);
}

Result<> backup_codex_session_file(Files& files, const Path& file, const Path& codex_dir,
                                   const Path& backup_dir) {
  const Path target = backup_dir / "jsonl" / backup_relative_path(file, codex_dir);
  TRY(create_folders(target.parent_path()));
  return files.copy_file_with_context(file, target);
}

Result<> backup_codex_state_db(const Path& database, const Path& codex_dir, const Path& backup_dir,
                               sql::Connection& connection) {
  const Path target = backup_dir / "state" / backup_relative_path(database, codex_dir);
  TRY(create_folders(target.parent_path()));
  TRY(create_private_file(target));  // SQLite would create it readable by everyone.
  auto opened = sql::Connection::open(target);
  if (!opened) return fail(state_error("创建 Codex state DB 备份失败: {}", opened.error().detail()));
  sqlite3_backup* backup = sqlite3_backup_init(opened->raw(), "main", connection.raw(), "main");
  if (!backup) return fail(state_error("初始化 Codex state DB 备份失败: {}", opened->error_text()));
  int code = SQLITE_OK;
  while (true) {
    code = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_OK && code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kBackupPause);
  }
  sqlite3_backup_finish(backup);
  if (code != SQLITE_DONE) return fail(state_error("写入 Codex state DB 备份失败: {}", sqlite3_errstr(code)));
  return {};
}

std::string sql_placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

Result<std::uint64_t> migrate_codex_session_files(Files& files, const Path& codex_dir,
                                                  const CodexIdSet& sources, const Path& backup_dir) {
  return rewrite_session_files(
      files, codex_dir, backup_dir,
      [&](const JsonObject& payload) {
        const auto bucket = JsonView(payload.if_contains("model_provider")).string();
        return bucket && sources.contains(std::string(*bucket));
      },
      kCodexUnifiedBucket);
}

Result<std::uint64_t> restore_codex_session_files(Files& files, const Path& codex_dir,
                                                  const CodexIdSet& conversation_ids,
                                                  const Path& backup_dir) {
  return rewrite_session_files(
      files, codex_dir, backup_dir,
      [&](const JsonObject& payload) {
        const auto id = JsonView(payload.if_contains("id")).string();
        return JsonView(payload.if_contains("model_provider")) == kCodexUnifiedBucket && id &&
               conversation_ids.contains(std::string(*id));
      },
      kCodexOfficialBucket);
}

Result<std::uint64_t> migrate_codex_state_db_providers(Files& files, const Path& codex_dir,
                                                       const CodexIdSet& sources, const Path& backup_dir) {
  if (sources.empty()) return 0;
  const std::string config = read_codex_config_text(files).value_or("");
  const std::vector<std::string> ids(sources.begin(), sources.end());
  const std::string marks = sql_placeholders(ids.size());
  std::uint64_t total = 0;
  for (const Path& path : existing_state_dbs(files, codex_dir, config)) {
    auto opened = TRY(open_state_db(path));
    if (!opened) continue;
    sql::Connection& connection = *opened;
    const std::int64_t pending = TRY(as_state_error(
        count_rows(connection, "SELECT COUNT(*) FROM threads WHERE model_provider IN (" + marks + ")",
                   parameters({}, ids)),
        "统计 Codex state DB 待迁移行失败: {}"));
    if (pending == 0) continue;
    TRY(backup_codex_state_db(path, codex_dir, backup_dir, connection));
    auto transaction =
        TRY(as_state_error(sql::Transaction::begin(connection), "开启 Codex state DB 迁移事务失败: {}"));
    const int changed = TRY(as_state_error(
        update_rows(connection,
                    "UPDATE threads SET model_provider = ? WHERE model_provider IN (" + marks + ")",
                    parameters({kCodexUnifiedBucket}, ids)),
        "迁移 Codex state DB provider 失败: {}"));
    TRY(as_state_error(transaction.commit(), "提交 Codex state DB 迁移事务失败: {}"));
    total += static_cast<std::uint64_t>(changed);
  }
  return total;
}

Result<std::uint64_t> restore_codex_state_db_providers(Files& files, const Path& codex_dir,
                                                       std::string_view config,
                                                       const CodexIdSet& conversation_ids,
                                                       const Path& backup_dir) {
  if (conversation_ids.empty()) return 0;
  const std::vector<std::string> ids(conversation_ids.begin(), conversation_ids.end());
  std::vector<std::span<const std::string>> chunks;
  for (std::size_t at = 0; at < ids.size(); at += kRestoreChunk)
    chunks.emplace_back(ids.data() + at, std::min(kRestoreChunk, ids.size() - at));
  std::uint64_t total = 0;
  for (const Path& path : existing_state_dbs(files, codex_dir, config)) {
    auto opened = TRY(open_state_db(path));
    if (!opened) continue;
    sql::Connection& connection = *opened;
    std::int64_t pending = 0;
    for (const auto& chunk : chunks) {
      pending +=
          TRY(as_state_error(count_rows(connection,
                                        "SELECT COUNT(*) FROM threads WHERE model_provider = ? AND id IN (" +
                                            sql_placeholders(chunk.size()) + ")",
                                        parameters({kCodexUnifiedBucket}, chunk)),
                             "统计 Codex state DB 待还原行失败: {}"));
    }
    if (pending == 0) continue;
    TRY(backup_codex_state_db(path, codex_dir, backup_dir, connection));
    auto transaction =
        TRY(as_state_error(sql::Transaction::begin(connection), "开启 Codex state DB 还原事务失败: {}"));
    for (const auto& chunk : chunks) {
      const int changed = TRY(as_state_error(
          update_rows(connection,
                      "UPDATE threads SET model_provider = ? WHERE model_provider = ? AND id IN (" +
                          sql_placeholders(chunk.size()) + ")",
                      parameters({kCodexOfficialBucket, kCodexUnifiedBucket}, chunk)),
          "还原 Codex state DB provider 失败: {}"));
      total += static_cast<std::uint64_t>(changed);
    }
    TRY(as_state_error(transaction.commit(), "提交 Codex state DB 还原事务失败: {}"));
  }
  return total;
}

bool is_codex_session_rollout_path(const Path& codex_dir, std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() < 8 || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  const std::string_view tail = stem.size() > 36 ? stem.substr(stem.size() - 36) : stem;
  if (tail.size() != 36 || (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80))
    return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = tail[i];
    if (dash ? c != '-' : !(is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f')))
      return false;
  }
  const Path file{std::string(path)};
  if (is_path_within(file, codex_dir / "sessions") || is_path_within(file, codex_dir / "archived_sessions"))
    return true;
  for (std::string_view part : split(replace_all(path, "\\", "/"), "/"))
    if (part == "sessions" || part == "archived_sessions") return true;
  return false;
}

}  // namespace quilvane
