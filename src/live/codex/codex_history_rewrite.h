// Moves Codex conversations between provider buckets. Codex files every conversation under the id of the
// provider that served it, in two places: the `session_meta` line of its JSONL session log and the
// `model_provider` column of its row in `threads` of the state database. Both are rewritten together, with a
// copy of every changed file in a backup run folder first, and a session file that Codex wrote to meanwhile
// is never overwritten.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/write_plan.h"

namespace quilvane {

namespace sql {
class Connection;
}

/// Bucket ids, and conversation ids, in byte order.
using CodexIdSet = std::set<std::string>;

inline constexpr std::string_view kCodexUnifiedBucket = "custom";
inline constexpr std::string_view kCodexOfficialBucket = "openai";

/// Forward: every conversation of the source buckets goes to "custom". Answers the files rewritten.
Result<std::uint64_t> migrate_codex_session_files(Files& files, const Path& codex_dir,
                                                  const CodexIdSet& sources, const Path& backup_dir);
/// Answers the rows changed over every candidate database.
Result<std::uint64_t> migrate_codex_state_db_providers(Files& files, const Path& codex_dir,
                                                       const CodexIdSet& sources, const Path& backup_dir);
/// Reverse: the listed conversations go from "custom" back to "openai".
Result<std::uint64_t> restore_codex_session_files(Files& files, const Path& codex_dir,
                                                  const CodexIdSet& conversation_ids, const Path& backup_dir);
Result<std::uint64_t> restore_codex_state_db_providers(Files& files, const Path& codex_dir,
                                                       std::string_view config,
                                                       const CodexIdSet& conversation_ids,
                                                       const Path& backup_dir);

/// Files ending in `.jsonl` down to `depth_limit` folders below `folder`, in the order folders list them.
std::vector<Path> collect_codex_jsonl_files(const Path& folder, int depth_limit);
std::vector<Path> collect_sqlite_files(const Path& folder);
/// The file's place below the Codex directory, else `external/<hash>-<name>`.
Path backup_relative_path(const Path& file, const Path& codex_dir);
Result<> backup_codex_session_file(Files& files, const Path& file, const Path& codex_dir,
                                   const Path& backup_dir);
/// A consistent copy through SQLite's online backup, on the connection that goes on to change the file.
Result<> backup_codex_state_db(const Path& database, const Path& codex_dir, const Path& backup_dir,
                               sql::Connection& connection);
std::string sql_placeholders(std::size_t count);
/// Whether the path is a Codex session log: `rollout-...-<uuid>.jsonl` in `sessions` or `archived_sessions`.
bool is_codex_session_rollout_path(const Path& codex_dir, std::string_view path);

/// Whether the line is the `session_meta` object; cheap tests first.
bool is_session_meta_candidate(std::string_view line);

}  // namespace quilvane
