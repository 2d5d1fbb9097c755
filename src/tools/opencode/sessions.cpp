/*
 * Lists, loads and deletes OpenCode sessions, which are kept either in an SQLite database or as
 * JSON files below a storage folder. The scan merges both, and the database's copy wins where a
 * session id is in both. Each listed session carries a source path that later calls use as its
 * handle: one starting with "sqlite:" leads to the database, any other is taken as the session's
 * message folder. In the storage folder a message's parts lie in a folder named after the message
 * id, so texts are gathered by going from message to parts. Listing skips what it cannot read,
 * while loading reports a failed query or a missing folder.
 */
#include "tools/opencode/sessions.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "base/text.h"
#include "live/opencode/opencode_config.h"
#include "platform/files.h"
#include "tools/session_common.h"

namespace quilvane {

Path opencode_data_dir() { return get_opencode_data_dir(); }

// An empty OPENCODE_DB counts as unset. A relative one is taken below the data folder, not the
// working directory: "work.db" gives work.db inside opencode_data_dir().
Path opencode_database_path() {
  const char* named = std::getenv("OPENCODE_DB");
  if (named && *named) {
    const Path path(named);
    return path.is_absolute() ? path : opencode_data_dir() / path;
  }
  return opencode_data_dir() / "opencode.db";
}

namespace {

Path data_dir() { return opencode_data_dir(); }
Path database_path() { return opencode_database_path(); }
Path storage_dir() { return data_dir() / "storage"; }

/// "sqlite:" + path + ":" + id, the id beginning with "ses_", split at the first ":ses_".
std::optional<DatabaseReference> parse_reference(std::string_view source) {
  if (!source.starts_with("sqlite:")) return std::nullopt;
  // Skips the 7 characters of "sqlite:". Splitting at ":ses_" and not at the first colon keeps a
  // drive letter in the path: "sqlite:C:/d/opencode.db:ses_1" gives "C:/d/opencode.db" and
  // "ses_1".
  const std::string_view rest = source.substr(7);
  const size_t split = rest.find(":ses_");
  if (split == std::string_view::npos) return std::nullopt;
  return DatabaseReference{std::string(rest.substr(0, split)), std::string(rest.substr(split + 1))};
}

/// A part's text; a tool it calls goes to `calls` where that is given, else into the text.
std::optional<std::string> part_text(JsonView part, std::vector<std::string>* calls = nullptr) {
  // An empty result means there is nothing to add to the text, and callers then add no line break
  // either. That covers blank texts, other part types, and a tool that went to `calls`.
  const auto type = part["type"].string();
  if (!type) return std::nullopt;
  if (*type == "text") {
    const auto text = part["text"].string();
    if (!text || is_blank(*text)) return std::nullopt;
    return std::string(*text);
  }
  if (*type != "tool") return std::nullopt;
  const std::string name(part["tool"].string().value_or("unknown"));
  if (!calls) return fmt::format("[Tool: {}]", name);
  calls->push_back(name);
  return std::nullopt;
}

/// A message id that can name a folder of its own.
bool is_plain_file_name(std::string_view id) {
  // The id comes from inside a JSON file and becomes one path component, so separators and colons
  // are refused. With ".." the path root/part/.. would be the storage root itself, and remove()
  // deletes the folder it builds from this id.
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos;
}

/// The texts of the parts of message `id` below the storage root; an id that is no plain name has none.
std::string parts_text(const Path& storage, std::string_view id, std::vector<std::string>* calls = nullptr) {
  if (!is_plain_file_name(id)) return {};
  const Path folder = storage / "part" / std::string(id);
  // The error_code form reports trouble as "not a directory" without throwing, so a message with
  // no part folder simply has empty text.
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return {};
  std::vector<Path> files;
  collect_json_files(folder, files);
  std::string joined;
  bool first = true;
  for (const Path& file : files) {
    const auto value = read_session_json(file);
    if (!value) continue;
    const auto text = part_text(JsonView(*value), calls);
    if (!text) continue;
    // The break goes between texts only. Text "a", a call of tool "x" and text "b" give "a",
    // "[Tool: x]" and "b" on three lines without `calls`, but "a" and "b" on two lines with it.
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

std::string resume_command(std::string_view id) { return "opencode -s " + shell_quote_session_id(id); }

// Makes one entry from each JSON file that holds an object with a string `id`; the rest are
// skipped, so one bad file does not hide the other sessions.
std::vector<SessionMeta> storage_sessions() {
  std::vector<SessionMeta> sessions;
  std::vector<Path> files;
  collect_json_files(storage_dir() / "session", files);
  for (const Path& file : files) {
    const auto value = read_session_json(file);
    if (!value || !value->is_object()) continue;
    const JsonView session(*value);
    const auto id = session["id"].string();
    if (!id) continue;
    SessionMeta meta;
    meta.provider_id = "opencode";
    meta.session_id = std::string(*id);
    // An empty title counts as none. The folder's last segment then stands in as the title but not
    // as the summary, which is taken from the first user message below.
    const auto own_title = session["title"].string();
    if (own_title && !own_title->empty())
      meta.title = std::string(*own_title);
    else if (const auto dir = session["directory"].string())
      meta.title = last_path_segment(*dir);
    meta.project_dir = owned(session["directory"].string());
    if (session["time"].is_object()) {
      meta.created_at = parse_timestamp_ms(session["time"]["created"]);
      meta.last_active_at = parse_timestamp_ms(session["time"]["updated"]);
    }
    // A session with no usable update time counts as last active when it was created.
    if (!meta.last_active_at) meta.last_active_at = meta.created_at;
    const Path messages = storage_dir() / "message" / meta.session_id;
    if (own_title && !own_title->empty()) {
      meta.summary = meta.title;
    } else {
      // Message files are read only for sessions without a title of their own, which spares the
      // scan from opening them for the others.
      std::vector<Path> message_files;
      collect_json_files(messages, message_files);
      std::vector<std::pair<std::int64_t, std::string>> users;  // in collection order
      for (const Path& message_file : message_files) {
        const auto message = read_session_json(message_file);
        if (!message || !message->is_object()) continue;
        const JsonView view(*message);
        if (view["role"] != "user" || !view["id"].is_string()) continue;
        users.emplace_back(parse_timestamp_ms(view["time"]["created"]).value_or(0),
                           std::string(view["id"].text()));
      }
      // min_element returns the first of equal times, so a tie goes to the message collected
      // first. A message without a readable time counts as 0 and comes before those with a later
      // one.
      const auto earliest =
          std::min_element(users.begin(), users.end(), [](auto& a, auto& b) { return a.first < b.first; });
      if (earliest != users.end()) {
        // No `calls` is passed, so a tool call shows up in the summary as "[Tool: name]".
        const std::string text = parts_text(storage_dir(), earliest->second);
        if (!is_blank(text)) meta.summary = truncate_text(text, 160);
      }
    }
    // The folder is not checked for here; storage_messages reports it if it is missing when the
    // session is opened.
    meta.source_path = path_text(messages);
    meta.resume_command = resume_command(meta.session_id);
    sessions.push_back(std::move(meta));
  }
  return sessions;
}

// A missing database, one that does not open and a query that cannot be prepared all give an empty
// list, so scan() can still show the storage sessions.
std::vector<SessionMeta> database_sessions() {
  std::vector<SessionMeta> sessions;
  const Path path = database_path();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return sessions;
  auto database = open_tool_database(path);
  if (!database) return sessions;
  auto rows = database->prepare(
      "SELECT id, title, directory, time_created, time_updated FROM session ORDER BY time_updated DESC");
  if (!rows) return sessions;
  // A failed step counts as the end of the rows: the sessions read up to then are kept and the
  // error is dropped.
  while (rows->step().value_or(false)) {
    auto id = rows->text(0);
    auto title = rows->text(1);
    auto directory = rows->text(2);
    const auto created = rows->integer(3);
    const auto updated = rows->integer(4);
    if (!id || !title || !directory || !created || !updated) continue;
    SessionMeta meta;
    meta.provider_id = "opencode";
    meta.session_id = *id;
    meta.title = !title->empty() ? std::optional<std::string>(*title) : last_path_segment(*directory);
    meta.summary = meta.title;
    if (!directory->empty()) meta.project_dir = *directory;
    meta.created_at = *created;
    meta.last_active_at = *updated;
    // parse_reference takes this apart again, so the two must change together.
    meta.source_path = "sqlite:" + path_text(path) + ":" + *id;
    meta.resume_command = resume_command(*id);
    sessions.push_back(std::move(meta));
  }
  return sessions;
}

/// A message's parts joined as its text, the tools it called gathered in `calls`.
std::string joined_parts(const std::vector<std::string>& parts, std::vector<std::string>& calls) {
  // Works as parts_text does, but on JSON texts already fetched from the database. Parts that do
  // not parse are left out, and a message made only of tool calls gives empty text with `calls`
  // filled.
  std::string text;
  bool first = true;
  for (const std::string& part : parts) {
    const auto parsed = parse_json(part);
    if (!parsed) continue;
    const auto rendered = part_text(JsonView(*parsed), &calls);
    if (!rendered) continue;
    if (!first) text += '\n';
    text += *rendered;
    first = false;
  }
  return text;
}

/// The messages of a session in the database (`source`: "sqlite:<database>:<session>"), oldest first.
Result<std::vector<SessionMessage>> database_messages(const std::string& source) {
  const auto reference = parse_reference(source);
  // `reference` is dereferenced below without a check of its own, so this call has to return the
  // error for a source that did not parse.
  sql::Connection database = TRY(open_referenced_database(reference, source, database_path(), "OpenCode"));
  // The session's parts are fetched in one query and grouped by message id, which avoids a query
  // for each message. Rows arrive sorted by time, so each group is in time order too.
  std::map<std::string, std::vector<std::string>, std::less<>> parts;
  {
    auto query =
        database.prepare("SELECT message_id, data FROM part WHERE session_id = ?1 ORDER BY time_created ASC");
    if (!query) return fail_message("Failed to prepare part query: {}", query.error());
    query->bind(1, reference->session_id);
    for (;;) {
      // A step has three outcomes: an error, no more rows, or a row. Unlike in the listing, an
      // error here fails the whole load, so a conversation cut short is not passed off as
      // complete.
      const auto row = query->step();
      if (!row) return fail_message("Failed to query parts: {}", row.error());
      if (!*row) break;
      auto message = query->text(0);
      auto data = query->text(1);
      if (message && data) parts[*message].push_back(std::move(*data));
    }
  }
  auto query = database.prepare(
      "SELECT id, time_created, data FROM message WHERE session_id = ?1 ORDER BY time_created ASC");
  if (!query) return fail_message("Failed to prepare message query: {}", query.error());
  query->bind(1, reference->session_id);
  std::vector<SessionMessage> messages;
  for (;;) {
    const auto row = query->step();
    if (!row) return fail_message("Failed to query messages: {}", row.error());
    if (!*row) break;
    const auto id = query->text(0);
    const auto created = query->integer(1);
    const auto data = query->text(2);
    if (!id || !created || !data) continue;
    const auto value = parse_json(*data);
    if (!value) continue;
    std::vector<std::string> calls;
    const auto found = parts.find(*id);
    // A message without parts is not skipped here: it goes on with empty text and no calls, and
    // message_unless_blank decides whether it is kept.
    std::string text = found != parts.end() ? joined_parts(found->second, calls) : std::string();
    if (auto message = message_unless_blank(role_or_unknown(JsonView(*value)["role"]), std::move(text),
                                            *created, std::move(calls)))
      messages.push_back(std::move(*message));
  }
  return messages;
}

/// The messages of a session in the storage folders (`source`: its message folder), by the time each was
/// made, in the order found where two were made at once.
Result<std::vector<SessionMessage>> storage_messages(const std::string& source) {
  const Path folder(source);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    return fail_message("Message directory not found: {}", source);
  // The source is <root>/message/<session>, so two steps up lead to the folder that also holds
  // `part`. A relative "message/ses_1" runs out of parents and gives an empty path, which the next
  // line refuses.
  const Path root = folder.parent_path().parent_path();
  if (root.empty()) return fail_message("Cannot determine storage root from message path");
  std::vector<Path> files;
  collect_json_files(folder, files);
  // `order` is the position at which a message was kept. It breaks ties in the sort below, since
  // std::sort alone does not keep equal elements in order.
  struct Found {
    std::int64_t time;
    std::size_t order;
    SessionMessage message;
  };
  std::vector<Found> found;
  for (const Path& file : files) {
    const auto value = read_session_json(file);
    if (!value) continue;
    const JsonView message(*value);
    const auto id = message["id"].string();
    if (!id) continue;
    const auto created = parse_timestamp_ms(message["time"]["created"]);
    std::vector<std::string> calls;
    std::string text = parts_text(root, *id, &calls);
    // A time that is missing, zero or negative is passed on as none, though the sort still needs a
    // number: a missing one sorts as 0, ahead of messages with positive times.
    auto kept = message_unless_blank(role_or_unknown(message["role"]), std::move(text),
                                     created && *created > 0 ? created : std::nullopt, std::move(calls));
    if (!kept) continue;
    found.push_back({created.value_or(0), found.size(), std::move(*kept)});
  }
  // With times 100, 0 and 100 in the order found, the pairs are (100,0), (0,1) and (100,2), and
  // the result is the second, the first, then the third.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.time, a.order) < std::tie(b.time, b.order);
  });
  std::vector<SessionMessage> messages;
  for (Found& each : found) messages.push_back(std::move(each.message));
  return messages;
}

}  // namespace

// `known` holds the database's ids only, and a storage session is added when its id is not among
// them. The joined list is not sorted as a whole: the database's sessions come first, latest
// update first, then the storage ones as they were found.
std::vector<SessionMeta> OpenCodeSessions::scan() const {
  std::vector<SessionMeta> sessions = database_sessions();
  std::set<std::string, std::less<>> known;
  for (const SessionMeta& meta : sessions) known.insert(meta.session_id);
  for (SessionMeta& meta : storage_sessions()) {
    if (!known.contains(meta.session_id)) sessions.push_back(std::move(meta));
  }
  return sessions;
}

Result<std::vector<SessionMessage>> OpenCodeSessions::load_messages(const std::string& source) const {
  return source.starts_with("sqlite:") ? database_messages(source) : storage_messages(source);
}

// remove() looks for `message`, `part`, `session_diff` and `session` directly below the root it is
// given, so that root has to be this folder.
Result<std::vector<Path>> OpenCodeSessions::roots() const { return std::vector<Path>{storage_dir()}; }

Result<bool> OpenCodeSessions::remove(Files&, const Path& root, const Path& source,
                                      const std::string& session_id) const {
  // Only a session's own message folder, directly in storage/message, may go.
  if (source.parent_path() != root / "message" || !std::filesystem::is_directory(source))
    return fail_message("Not an OpenCode session folder: {}", source);
  // The id also builds the names of the diff and session files deleted below, so it is tied to the
  // folder before anything is removed.
  if (source.filename() != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "OpenCode session path does not match session ID: expected {}, found {}", session_id,
                     source);
  // Parts go first because only the message files tell which part folders belong to the session.
  // If a part folder or the diff cannot be deleted, the message folder is still there and the same
  // call can be made again; what is already gone is no error.
  std::vector<Path> files;
  collect_json_files(source, files);
  for (const Path& file : files) {
    const auto value = read_session_json(file);
    if (!value) continue;
    const auto id = JsonView(*value)["id"].string();
    if (!id || !is_plain_file_name(*id)) continue;
    const Path parts = root / "part" / std::string(*id);
    if (auto removed = remove_dir_all_if_exists(parts); !removed)
      return fail_message("Failed to delete OpenCode part directory {}: {}", parts, removed.error());
  }
  const Path diff = root / "session_diff" / (session_id + ".json");
  if (auto removed = remove_file_if_exists(diff); !removed)
    return fail_message("Failed to delete OpenCode session diff {}: {}", diff, removed.error());
  if (auto removed = remove_dir_all_if_exists(source); !removed)
    return fail_message("Failed to delete OpenCode message directory {}: {}", source, removed.error());
  std::vector<Path> sessions;
  collect_json_files(root / "session", sessions);
  // The session's own file is looked up by name among the collected ones, "ses_1.json" for
  // "ses_1", and the search ends at the first match. Finding none is no error, and the result is
  // still true.
  for (const Path& file : sessions) {
    if (file.filename() != session_id + ".json") continue;
    if (auto removed = remove_file_if_exists(file); !removed)
      return fail_message("Failed to delete OpenCode session file {}: {}", file, removed.error());
    break;
  }
  return true;
}

Result<bool> OpenCodeSessions::remove_from_database(const std::string& source,
                                                    const std::string& session_id) const {
  // The rows that refer to the session go before the session's own row, and a failed statement
  // ends the work before the next one runs.
  return delete_referenced_session(
      parse_reference(source), source, session_id, database_path(), "OpenCode",
      [&](sql::Connection& database) -> Result<int> {
        if (auto removed = database.execute("DELETE FROM part WHERE session_id = ?1", session_id); !removed)
          return fail_message("Failed to delete OpenCode parts: {}", removed.error());
        if (auto removed = database.execute("DELETE FROM message WHERE session_id = ?1", session_id);
            !removed)
          return fail_message("Failed to delete OpenCode messages: {}", removed.error());
        const auto removed = database.execute("DELETE FROM session WHERE id = ?1", session_id);
        if (!removed) return fail_message("Failed to delete OpenCode session: {}", removed.error());
        // Only the session rows are counted: a session with 3 messages and 12 parts gives 1, and
        // an id with no session row gives 0, whatever the first two statements deleted.
        return *removed;
      });
}

}  // namespace quilvane
