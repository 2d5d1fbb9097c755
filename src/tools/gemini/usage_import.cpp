#include "tools/gemini/usage_import.h"

#include "base/json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/gemini/chat_file.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

std::uint32_t count(JsonView value) {
  const auto number = value.u64();
  return number ? saturating_cast<std::uint32_t>(*number) : 0;
}

std::vector<Path> chat_files() {
  std::vector<Path> files;
  std::error_code error;
  std::filesystem::directory_iterator projects(get_gemini_dir() / "tmp", error);
  if (error) return files;
  for (const auto& project : projects) {
    std::error_code kind;
    const Path chats = project.path() / "chats";
    if (!std::filesystem::is_directory(chats, kind)) continue;
    std::filesystem::directory_iterator entries(chats, kind);
    if (kind) continue;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().native();
      if (!is_valid_utf8(name)) continue;
      if (is_gemini_chat_file_name(name)) {
        files.push_back(entry.path());
      } else if (std::error_code folder; entry.is_directory(folder)) {
        // A session's sub-agents: each chat named after the agent, its calls paid for like the parent's.
        std::filesystem::directory_iterator agents(entry.path(), folder);
        if (folder) continue;
        for (const auto& agent : agents) {
          const Path extension = agent.path().extension();
          if (is_valid_utf8(agent.path().filename().native()) &&
              (extension == ".json" || extension == ".jsonl"))
            files.push_back(agent.path());
        }
      }
    }
  }
  return files;
}

/// One file's rows; a failure of a row is an error line and keeps the cursor where it was, and so does a last
/// line still being written.
Result<> import_chat(Database& database, const Path& path, std::int64_t modified, SessionSyncResult& total) {
  const auto text = read_session_file(path);
  if (!text) return fail(AppError::config(fmt::format("无法读取文件: {}", text.error())));
  const auto parsed = parse_gemini_chat(path, *text);
  if (!parsed) return fail(AppError::config(fmt::format("JSON 解析失败: {}", parsed.error())));
  const JsonView chat(parsed->document);
  if (!chat["messages"].is_array()) return {};
  const auto session = owned(chat["sessionId"].string());
  SessionSyncResult counts;
  std::int64_t usage_messages = 0;
  bool failed = false;
  // One transaction a file: a first import of a long history would otherwise commit, and wait for the
  // disk, once a row.
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction)
    return fail(AppError::database(fmt::format("启动会话用量导入事务失败: {}", transaction.error())));
  for (const Json& item : parsed->written) {
    const JsonView message(item);
    if (!message.is_object() || message["type"] != "gemini" || !message["tokens"].is_object()) continue;
    const JsonView tokens = message["tokens"];
    const std::uint32_t input = count(tokens["input"]), output = count(tokens["output"]),
                        cached = count(tokens["cached"]), thoughts = count(tokens["thoughts"]);
    if (input == 0 && output == 0 && cached == 0 && thoughts == 0) continue;
    ++usage_messages;
    std::int64_t created = now_unix_seconds();
    if (const auto stamp = message["timestamp"].string())
      if (const auto time = parse_rfc3339(*stamp)) created = to_unix_seconds(*time);
    SessionUsageRow row{fmt::format("gemini_session:{}:{}", session.value_or("unknown"),
                                    message["id"].string().value_or("unknown")),
                        "_gemini_session",
                        "gemini",
                        std::string(message["model"].string().value_or("unknown")),
                        TokenCounts{input,
                                    static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                        std::uint64_t{output} + thoughts, 0xffffffffu)),
                                    cached, 0},
                        session,
                        created,
                        "gemini_session",
                        true};
    row.insert_failure = "插入 Gemini 会话日志失败: {}";
    if (!write_counted_usage_row(connection, row, "GEMINI-SYNC", path, counts)) failed = true;
  }
  if (parsed->waiting) counts.deferred_files = 1;
  if (!failed && !parsed->waiting)
    TRY(upsert_session_sync_cursor(connection, path_text(path), modified, usage_messages));
  if (auto committed = transaction->commit(); !committed)
    return fail(AppError::database(fmt::format("提交会话用量导入事务失败: {}", committed.error())));
  total.merge_file(counts);
  return {};
}

}  // namespace

Result<SessionSyncResult> GeminiUsageImporter::import(Database& database) const {
  SessionSyncResult total;
  const std::vector<Path> files = chat_files();
  if (files.empty()) return total;
  TRY(import_changed_files(
      database, files, total,
      [&](const Path& path, const SessionSyncCursor*, std::int64_t modified) {
        return import_chat(database, path, modified, total);
      },
      [&](const Path& path, const AppError& why) {
        const std::string message = fmt::format("Gemini 会话文件解析失败 {}: {}", path, why);
        log::warn("[GEMINI-SYNC] {}", message);
        total.errors.push_back(message);
      }));
  if (total.imported > 0)
    log::info("[GEMINI-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件", total.imported, total.skipped,
              total.files_scanned);
  return total;
}

}  // namespace quilvane
