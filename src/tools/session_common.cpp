#include "tools/session_common.h"

#include "base/text.h"
#include "base/told_kinds.h"
#include "platform/files.h"
#include "platform/folder_links.h"

namespace quilvane {

AppError session_too_large(const Path& path) {
  return AppError::message(
      fmt::format("Session file exceeds the {}-byte safety limit: {}", kSessionSizeLimit, path_text(path)));
}

SessionMeta log_session_meta(std::string provider_id, std::string session_id, LogSessionFacts facts) {
  SessionMeta meta;
  meta.provider_id = std::move(provider_id);
  meta.session_id = std::move(session_id);
  if (facts.own_title)
    meta.title = truncate_text(*facts.own_title, 80);
  else if (facts.first_user)
    meta.title = truncate_text(*facts.first_user, 80);
  else if (facts.cwd)
    meta.title = last_path_segment(*facts.cwd);
  if (facts.summary) meta.summary = truncate_text(*facts.summary, 160);
  meta.project_dir = std::move(facts.cwd);
  meta.created_at = facts.created;
  meta.last_active_at = facts.last_active;
  return meta;
}

Result<std::vector<SessionMessage>> read_jsonl_messages(
    const Path& path, const std::function<std::optional<SessionMessage>(JsonView line)>& rule) {
  LineReader reader(path, kSessionSizeLimit);
  if (reader.open_error() == std::errc::file_too_large) return fail(session_too_large(path));
  if (!reader.is_open())
    return fail_message("Failed to open session file: {}", reader.open_error().message());
  std::vector<SessionMessage> messages;
  std::optional<std::string> line;
  while (reader.next(line)) {
    if (!line) continue;
    const auto value = parse_json(*line);
    if (!value || !value->is_object()) continue;
    if (auto message = rule(JsonView(*value))) messages.push_back(std::move(*message));
  }
  if (reader.error() == std::errc::file_too_large) return fail(session_too_large(path));
  return messages;
}

Result<std::string> read_session_file(const Path& path) {
  auto text = read_file(path, kSessionSizeLimit);
  if (!text && text.error().os_error() == std::errc::file_too_large) return fail(session_too_large(path));
  return text;
}

std::optional<SessionMessage> message_unless_blank(std::string role, std::string text,
                                                   std::optional<std::int64_t> ts,
                                                   std::vector<std::string> tool_calls) {
  if (is_blank(text) && tool_calls.empty()) return std::nullopt;
  if (is_blank(text)) text.clear();
  return SessionMessage{std::move(role), std::move(text), ts, std::move(tool_calls)};
}

std::string role_or_unknown(JsonView value) { return std::string(value.string().value_or("unknown")); }

Result<sql::Connection> open_tool_database(const Path& path) {
  // SQLite would wait on a named pipe in the file's place, and read a device without end.
  TRY(ReadableFile::open(path));
  sql::Connection connection = TRY(sql::Connection::open_read_only(path));
  return connection;
}

Result<bool> delete_from_tool_database(const Path& path, std::string_view tool,
                                       const std::function<Result<int>(sql::Connection&)>& remove) {
  if (auto regular = ReadableFile::open(path); !regular)
    return fail_message("Failed to open {} database: {}", tool, regular.error());
  auto database = sql::Connection::open(path);
  if (!database) return fail_message("Failed to open {} database: {}", tool, database.error());
  auto transaction = sql::Transaction::begin(*database);
  if (!transaction) return fail_message("Failed to begin transaction: {}", transaction.error());
  const int removed = TRY(remove(*database));
  if (auto committed = transaction->commit(); !committed)
    return fail_message("Failed to commit session deletion: {}", committed.error());
  return removed > 0;
}

namespace {

/// The reference's database, canonical, when it is `expected`.
Result<Path> own_database(const DatabaseReference& reference, const Path& expected, std::string_view tool) {
  std::error_code error;
  const Path named = std::filesystem::canonical(reference.database, error);
  if (error) return fail_message("Failed to canonicalize SQLite database path: {}", error.message());
  const Path own = std::filesystem::canonical(expected, error);
  if (error)
    return fail_message("Failed to canonicalize expected {} database path: {}", tool, error.message());
  if (named != own) return fail_message("SQLite path does not match expected {} database", tool);
  return named;
}

}  // namespace

Result<sql::Connection> open_referenced_database(const std::optional<DatabaseReference>& reference,
                                                 std::string_view source, const Path& expected,
                                                 std::string_view tool) {
  if (!reference) return fail_message("Invalid SQLite source reference: {}", source);
  auto database = open_tool_database(TRY(own_database(*reference, expected, tool)));
  if (!database) return fail_message("Failed to open {} database: {}", tool, database.error());
  return std::move(*database);
}

Result<bool> delete_referenced_session(const std::optional<DatabaseReference>& reference,
                                       std::string_view source, std::string_view session_id,
                                       const Path& expected, std::string_view tool,
                                       const std::function<Result<int>(sql::Connection&)>& remove) {
  if (!reference) return fail_message("Invalid SQLite source reference: {}", source);
  if (reference->session_id != session_id)
    return fail_told(Told::SessionChanged, {source}, "{} SQLite session ID mismatch: expected {}, found {}",
                     tool, session_id, reference->session_id);
  return delete_from_tool_database(TRY(own_database(*reference, expected, tool)), tool, remove);
}

std::optional<Json> read_session_json(const Path& path) {
  const auto text = read_session_file(path);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<> remove_file_if_exists(const Path& path) {
  std::error_code error;
  if (entry_exists(path)) reach_write_step(WriteStep::Unlink, path);
  std::filesystem::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(AppError::io(path, error));
  return {};
}

Result<> remove_dir_all_if_exists(const Path& path) {
  std::error_code error;
  if (entry_exists(path)) reach_write_step(WriteStep::Unlink, path);
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(AppError::io(path, error));
  return {};
}

bool lies_within(const Path& path, const Path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace quilvane
