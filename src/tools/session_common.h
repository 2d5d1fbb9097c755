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

/// The role string of `value`, or "unknown".
std::string role_or_unknown(JsonView value);

/// Opens a tool's database read-only: the tool may hold it open in WAL mode meanwhile, and nothing of ours
/// writes to it or creates it.
Result<sql::Connection> open_tool_database(const Path& path);

/// A JSON object from a file, or nothing.
std::optional<Json> read_session_json(const Path& path);

/// Removes a file, or a folder with all it holds; a path already gone is fine.
Result<> remove_file_if_exists(const Path& path);
Result<> remove_dir_all_if_exists(const Path& path);

/// Whether `path` lies below `root` (or is it), by whole components.
bool lies_within(const Path& path, const Path& root);

}  // namespace quilvane
