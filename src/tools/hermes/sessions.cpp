/*
 * Merges two stores of Hermes sessions, the rows of `state.db` and the files of the `sessions`
 * folder, into one list, and later reads or deletes a session by the `source_path` it was listed
 * with. That text says which store it came from: "sqlite:" with path and id for a row, the plain
 * path for a file. The scan writes this form and `parse_reference` takes it apart, so both must
 * change together. Scanning passes over what it can't read, while loading and deleting report
 * their failures.
 */
#include "tools/hermes/sessions.h"

#include <set>

#include "base/text.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

Path state_db() { return get_hermes_dir() / "state.db"; }
Path sessions_dir() { return get_hermes_dir() / "sessions"; }

/// "sqlite:" + path + "#" + id, split at the last "#".
std::optional<DatabaseReference> parse_reference(std::string_view source) {
  if (!source.starts_with("sqlite:")) return std::nullopt;
  const std::string_view rest = source.substr(7);
  // The last "#" is taken because a folder's name may hold one too: `sqlite:/h#1/state.db#a1`
  // gives the path `/h#1/state.db` and the id `a1`.
  const size_t hash = rest.rfind('#');
  // A reference with no "#" or with nothing after it names no session and gives none.
  if (hash == std::string_view::npos || hash + 1 == rest.size()) return std::nullopt;
  return DatabaseReference{std::string(rest.substr(0, hash)), std::string(rest.substr(hash + 1))};
}

/// A key that is present decides, even when null; the second is asked only when the first is absent.
JsonView first_of(JsonView object, std::string_view first, std::string_view second) {
  return object[first].exists() ? object[first] : object[second];
}

// Lists what can be read and tells no error: a missing file, a failed open or an absent table
// gives an empty list, so the session files are still shown.
std::vector<SessionMeta> database_sessions() {
  std::vector<SessionMeta> sessions;
  const Path path = state_db();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return sessions;
  auto database = open_tool_database(path);
  if (!database) return sessions;
  const auto has_table = database->query_integer(
      "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='sessions'");
  // Three cases end here: the query failed, it gave no row, or it counted no such table.
  if (!has_table || !*has_table || **has_table == 0) return sessions;
  std::vector<std::string> names;
  // The column names are read from the table itself (column 1 of `table_info` is the name) and
  // paired by position with the cells of `SELECT *`. A column this table lacks is then just an
  // absent key below, where naming it in the query would make the query fail.
  if (auto columns = database->prepare("PRAGMA table_info(sessions)")) {
    while (columns->step().value_or(false)) {
      if (auto name = columns->text(1)) names.push_back(std::move(*name));
    }
  }
  // Only the 500 rows with the highest rowid are listed.
  auto rows = database->prepare("SELECT * FROM sessions ORDER BY rowid DESC LIMIT 500");
  if (!rows) return sessions;
  // A failed step ends the loop like the last row does, and the sessions read so far are kept.
  while (rows->step().value_or(false)) {
    JsonObject object;
    for (int i = 0; i < rows->column_count() && i < static_cast<int>(names.size()); ++i) {
      if (auto cell = rows->cell(i)) object[names[static_cast<size_t>(i)]] = std::move(*cell);
    }
    const Json row(std::move(object));
    const JsonView view(row);
    const auto id = view["id"].string();
    // Without a text id the row could not be addressed again through `source_path`, so it is
    // skipped.
    if (!id) continue;
    SessionMeta meta;
    meta.provider_id = "hermes";
    meta.session_id = std::string(*id);
    if (const auto title = view["title"].string(); title && !title->empty())
      meta.title = truncate_text(*title, 80);
    if (const auto dir = first_of(view, "cwd", "directory").string(); dir && !dir->empty())
      meta.project_dir = std::string(*dir);
    meta.created_at = parse_timestamp_ms(first_of(view, "started_at", "created_at"));
    meta.last_active_at = parse_timestamp_ms(first_of(view, "ended_at", "updated_at"));
    if (!meta.last_active_at) meta.last_active_at = meta.created_at;
    meta.source_path = "sqlite:" + path_text(path) + "#" + meta.session_id;
    sessions.push_back(std::move(meta));
  }
  return sessions;
}

// Draws a session from the first 30 and last 10 lines, so a long conversation isn't parsed whole.
// Lines that are blank or not JSON objects are passed over; only an unreadable file gives none.
std::optional<SessionMeta> file_session(const Path& path) {
  const auto lines = read_head_and_tail_lines(path, 30, 10);
  if (!lines) return std::nullopt;
  std::optional<std::string> id, title, cwd, summary;
  std::optional<std::int64_t> created, last_head;
  for (const std::string& text : lines->head) {
    if (is_blank(text)) continue;
    const auto value = parse_json(text);
    if (!value || !value->is_object()) continue;
    const JsonView line(*value);
    // With head times 100, 200 and 300, `created` stays 100 and `last_head` ends at 300.
    if (const auto time = parse_timestamp_ms(first_of(line, "timestamp", "ts"))) {
      if (!created) created = time;
      last_head = time;
    }
    // The first value found wins for each field, so a later header line only fills what is still
    // unset.
    if (line["type"] == "session" || line["type"] == "init") {
      if (!id) id = owned(first_of(line, "id", "sessionId").string());
      if (const auto t = line["title"].string(); !title && t && !t->empty()) title = std::string(*t);
      if (const auto d = first_of(line, "cwd", "directory").string(); !cwd && d && !d->empty())
        cwd = std::string(*d);
    }
    // The first user message with visible text becomes the summary; its role and content may sit
    // on the line itself or inside `message`.
    if (!summary) {
      const JsonView role = line["role"].exists() ? line["role"] : line["message"]["role"];
      if (role == "user") {
        const JsonView content = line["content"].exists() ? line["content"] : line["message"]["content"];
        const std::string message = message_content_to_text(content);
        if (!is_blank(message)) summary = truncate_text(message, 80);
      }
    }
  }
  std::optional<std::int64_t> last_active;
  // Walks back from the end and stops at the first line with a readable time.
  for (auto it = lines->tail.rbegin(); it != lines->tail.rend() && !last_active; ++it) {
    if (is_blank(*it)) continue;
    const auto value = parse_json(*it);
    if (value && value->is_object())
      last_active = parse_timestamp_ms(first_of(JsonView(*value), "timestamp", "ts"));
  }
  // When the tail gives no time, the latest one seen in the head stands in.
  if (!last_active) last_active = last_head;
  SessionMeta meta;
  meta.provider_id = "hermes";
  // A file that states no id goes by its name without the extension.
  meta.session_id = id ? *id : utf8_stem(path).value_or("unknown");
  meta.title = title ? title : summary;
  meta.summary = summary;
  meta.project_dir = cwd;
  meta.created_at = created;
  meta.last_active_at = last_active;
  meta.source_path = path_text(path);
  return meta;
}

}  // namespace

// A session found in both stores is listed once, from the database: `known` holds the database's
// ids, and a file with one of them is left out.
std::vector<SessionMeta> HermesSessions::scan() const {
  std::vector<SessionMeta> sessions = database_sessions();
  std::set<std::string, std::less<>> known;
  for (const SessionMeta& meta : sessions) known.insert(meta.session_id);
  std::error_code error;
  std::filesystem::directory_iterator files(sessions_dir(), error);
  // A `sessions` folder that can't be opened or isn't there is no failure; the database's sessions
  // are returned alone.
  if (error) return sessions;
  for (const auto& file : files) {
    const Path extension = file.path().extension();
    if (extension != ".json" && extension != ".jsonl") continue;
    auto meta = file_session(file.path());
    if (meta && !known.contains(meta->session_id)) sessions.push_back(std::move(*meta));
  }
  return sessions;
}

Result<std::vector<SessionMessage>> HermesSessions::load_messages(const std::string& source) const {
  if (!source.starts_with("sqlite:")) {
    return read_jsonl_messages(source, [](JsonView line) -> std::optional<SessionMessage> {
      JsonView holder = line;
      JsonView time = first_of(line, "timestamp", "ts");
      // Two shapes are read: role and content on the line itself, or wrapped as `{"type":
      // "message", "message": {...}}`. For a wrapped one the line's `timestamp` decides the time,
      // else the `ts` inside the message.
      if (line["type"] == "message") {
        if (!line["message"].exists()) return std::nullopt;
        holder = line["message"];
        if (!line["timestamp"].exists())
          time = line["message"]["ts"];
        else
          time = line["timestamp"];
      }
      const auto role = holder["role"].string();
      // Lines without a role, such as a session header, are no messages.
      if (!role) return std::nullopt;
      std::vector<std::string> calls;
      std::string text = message_content_to_text(holder["content"], &calls);
      return message_unless_blank(std::string(*role), std::move(text), parse_timestamp_ms(time),
                                  std::move(calls));
    });
  }
  const auto reference = parse_reference(source);
  sql::Connection database = TRY(open_referenced_database(reference, source, state_db(), "Hermes"));
  auto query = database.prepare(
      "SELECT role, content, created_at FROM messages WHERE session_id = ?1 ORDER BY created_at ASC");
  if (!query) return fail_message("Failed to prepare messages query: {}", query.error());
  query->bind(1, reference->session_id);
  std::vector<SessionMessage> messages;
  for (;;) {
    const auto row = query->step();
    // Unlike in the scan, a failed step is reported, so a conversation cut short is not shown as a
    // whole one.
    if (!row) return fail_message("Failed to query messages: {}", row.error());
    if (!*row) break;
    auto role = query->text(0);
    auto content = query->text(1);
    if (!role || !content) continue;
    std::optional<std::int64_t> ts;
    if (const auto created = query->integer(2)) {
      // Wrapped as JSON so that the number goes through the same time reading as the files'
      // values.
      const Json number(*created);
      ts = parse_timestamp_ms(number);
    }
    if (auto message = message_unless_blank(std::move(*role), std::move(*content), ts))
      messages.push_back(std::move(*message));
  }
  return messages;
}

// Only the folder of session files is a root; database sessions are reached by their reference
// instead.
Result<std::vector<Path>> HermesSessions::roots() const { return std::vector<Path>{sessions_dir()}; }

Result<bool> HermesSessions::remove(Files&, const Path&, const Path& source, const std::string&) const {
  std::error_code error;
  reach_write_step(WriteStep::Unlink, source);
  // `std::filesystem::remove` returns false without an error when the file isn't there, so that
  // case is told as a session not found, with the system's "no such file" text supplied here.
  if (!std::filesystem::remove(source, error) || error)
    return fail_told(
        error ? Told::Io : Told::SessionNotFound, {path_text(source)},
        "Failed to delete Hermes session file {}: {}", source,
        error ? error.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
  return true;
}

// Deletes the session's messages before its own row, and an error from either step is handed back
// to `delete_referenced_session`.
Result<bool> HermesSessions::remove_from_database(const std::string& source,
                                                  const std::string& session_id) const {
  return delete_referenced_session(
      parse_reference(source), source, session_id, state_db(), "Hermes",
      [&](sql::Connection& database) -> Result<int> {
        // A database without a messages table has nothing to remove there; any other failure keeps every row.
        const auto has_messages = database.query_integer(
            "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='messages'");
        if (!has_messages) return fail_message("Failed to delete Hermes messages: {}", has_messages.error());
        if (has_messages->value_or(0) > 0) {
          if (auto removed = database.execute("DELETE FROM messages WHERE session_id = ?1", session_id);
              !removed)
            return fail_message("Failed to delete Hermes messages: {}", removed.error());
        }
        const auto removed = database.execute("DELETE FROM sessions WHERE id = ?1", session_id);
        if (!removed) return fail_message("Failed to delete Hermes session: {}", removed.error());
        // Counts the rows removed from `sessions`, not the messages: 0 means that no session had
        // this id.
        return *removed;
      });
}

}  // namespace quilvane
