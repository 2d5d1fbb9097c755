// What the tools' session stores share beyond the scan helpers: reading a JSON Lines log into messages,
// removing a path that may be gone, and opening a tool's database without disturbing the tool.
#pragma once

#include <functional>
#include <optional>

#include "base/json.h"
#include "store/sqlite.h"
#include "tools/session_facet.h"
#include "tools/session_scan.h"

namespace quilvane {

/// Reads a JSON Lines log, handing each object line to `rule`. A line that is not valid UTF-8 is skipped; a
/// read error ends the file. Fails when the file cannot be opened or is larger than `kSessionSizeLimit`.
Result<std::vector<SessionMessage>> read_jsonl_messages(
    const Path& path, const std::function<std::optional<SessionMessage>(JsonView line)>& rule);

/// Refuses a session file above `kSessionSizeLimit`, and one that grows past it while read.
AppError session_too_large(const Path& path);
/// A whole session file, within `kSessionSizeLimit`.
Result<std::string> read_session_file(const Path& path);

/// A message with its text and the tools it calls, unless the text is blank and it calls none.
std::optional<SessionMessage> message_unless_blank(std::string role, std::string text,
                                                   std::optional<std::int64_t> ts,
                                                   std::vector<std::string> tool_calls = {});

/// What the head and tail of a session log tell of it, for its row in a listing.
struct LogSessionFacts {
  std::optional<std::string> cwd;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> last_active;
  std::optional<std::string> own_title;  // the title the tool keeps for the session, where it keeps one
  std::optional<std::string> first_user;
  std::optional<std::string> summary;
};
/// A listing's row: titled by the tool's own title, else the first user message (either cut after 80
/// characters), else the working folder's name; summed up by `summary` cut after 160.
SessionMeta log_session_meta(std::string provider_id, std::string session_id, LogSessionFacts facts);

/// The role string of `value`, or "unknown".
std::string role_or_unknown(JsonView value);

/// Opens a tool's database read-only: the tool may hold it open in WAL mode meanwhile, and nothing of ours
/// writes to it or creates it.
Result<sql::Connection> open_tool_database(const Path& path);

/// Deletes a session from a tool's own database (opened for writing, unlike a listing) in one transaction:
/// `remove` deletes its rows and answers how many rows of the session itself went, and any failure keeps
/// every row. `tool` names the database in the messages.
Result<bool> delete_from_tool_database(const Path& path, std::string_view tool,
                                       const std::function<Result<int>(sql::Connection&)>& remove);

/// A session in a tool's database, as a listing's "sqlite:" source names it (each tool writes its own form).
struct DatabaseReference {
  std::string database;
  std::string session_id;
};

/// Opens the `reference`d database read-only, once it is canonically the tool's own `expected` one. `source`
/// is the reference as given (nothing where it did not parse); `tool` names the database in the messages.
Result<sql::Connection> open_referenced_database(const std::optional<DatabaseReference>& reference,
                                                 std::string_view source, const Path& expected,
                                                 std::string_view tool);
/// Deletes a session from the `reference`d database as `delete_from_tool_database` does, once the reference
/// names `session_id` and the database is canonically the tool's own `expected` one.
Result<bool> delete_referenced_session(const std::optional<DatabaseReference>& reference,
                                       std::string_view source, std::string_view session_id,
                                       const Path& expected, std::string_view tool,
                                       const std::function<Result<int>(sql::Connection&)>& remove);

/// A JSON object from a file, or nothing.
std::optional<Json> read_session_json(const Path& path);

/// Removes a file, or a folder with all it holds; a path already gone is fine.
Result<> remove_file_if_exists(const Path& path);
Result<> remove_dir_all_if_exists(const Path& path);

/// Whether `path` lies below `root` (or is it), by whole components.
bool lies_within(const Path& path, const Path& root);

}  // namespace quilvane
