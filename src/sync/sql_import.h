// Replacing the live database with an SQL export or a backup file. The new content is built in a staging
// database first, under an authorizer, checked and migrated; only then is the live database backed up and
// copied over in one step, so a failure at any point before leaves it as it was.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/database.h"

namespace quilvane {

/// Local tables whose rows survive a snapshot download.
inline constexpr std::string_view kSnapshotPreservedTables[] = {
    "proxy_request_logs",  "stream_check_logs", "proxy_live_backup",
    "usage_daily_rollups", "session_log_sync",  "session_usage_dedup",
};

/// A replaced database carries this setting (the operation's name) until the tools' files were brought in
/// line with it (`SyncService::run_post_import_sync`); a start that finds it does that first.
inline constexpr std::string_view kReplaceSyncPendingKey = "replace_sync_pending";
/// Beside it, the ids of the MCP servers the replaced data had and the new one has not (a JSON array): the
/// tools' files lose them in the same sync.
inline constexpr std::string_view kReplaceRemovedServersKey = "replace_removed_mcp_servers";
/// What each tool's files were written from before a replace (a JSON object), noted in the data before it
/// and carried into the new data with the takeover's notes, in the same step: the sync that follows lays what
/// the replace changed over the files, also where a start finishes it.
inline constexpr std::string_view kRowsBeforeReplaceKey = "replace_rows_before";

/// All seven tables the program cannot run without.
Result<> check_required_tables(sql::Connection& connection);

/// The id (file name without ".db") of the safety backup taken before the replace, or nothing when the
/// database file did not exist.
Result<std::optional<std::string>> import_sql_text(Database& database, std::string_view text,
                                                   std::span<const std::string_view> preserved = {});
Result<std::optional<std::string>> import_sql_from_file(Database& database, const Path& file);

/// Copies the rows and counters of `tables` from the live database into the staging one.
Result<> restore_preserved_tables(sql::Connection& live, sql::Connection& staging,
                                  std::span<const std::string_view> tables);

/// The backup id of the safety backup, "" when none was made.
Result<std::string> restore_database_from_backup(Database& database, std::string_view filename);

/// What the last replace that a kill cut short left behind, settled at start before anything reads the data.
struct InterruptedReplace {
  std::string operation;   ///< "import", "restore" or "download".
  bool completed = false;  ///< The new data is in, whole; otherwise the old data stayed.
};
/// Finishes or undoes what the note of an interrupted replace says; nothing when there is no note. A
/// snapshot download moved the skills folder aside: it is put back when the database kept the old data.
std::optional<InterruptedReplace> settle_interrupted_replace(Database& database);

namespace sync_detail {
/// The note is written before the live database (or the skills folder) is touched and removed after.
struct ReplaceNote {
  std::string operation;
  std::string token;
  std::optional<std::string> skills_dir;  ///< Set once the skills folder may have been moved aside.

  static constexpr auto fields = record("ReplaceNote", required("operation", &ReplaceNote::operation),
                                        required("token", &ReplaceNote::token),
                                        optional("skillsDir", &ReplaceNote::skills_dir).omit_none());
};
Path replace_note_path(const Path& config_dir);
Result<> write_replace_note(const Path& config_dir, const ReplaceNote& note);
void remove_replace_note(const Path& config_dir);
/// Removes the note, then the token it asks about.
void finish_replace(Database& database);
/// Where the skills folder waits while a snapshot's skills are copied in.
Path old_skills_path(const Path& skills_dir);
/// How long the statements of an import may run before it is given up, so that no file holds the sync lock
/// for good: a minute, and a second more for each MiB of text.
std::chrono::milliseconds import_time_budget(std::size_t script_bytes);
/// Puts another budget in place of that one (tests shorten it); nothing puts it back.
void set_import_time_budget(std::optional<std::chrono::milliseconds> budget);
/// A fresh token for a note.
std::string new_replace_token();
/// `import_sql_text` under a note the caller wrote and removes.
Result<std::optional<std::string>> import_sql_text_noted(Database& database, std::string_view text,
                                                         std::span<const std::string_view> preserved,
                                                         const ReplaceNote& note);
}  // namespace sync_detail

}  // namespace quilvane
