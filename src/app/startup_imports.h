// What the start brings in from the disk before the first command: the providers and MCP servers the
// tools were configured with by hand, the official providers, and the removal of the temporaries a kill
// left behind.
#pragma once

#include "base/path.h"
#include "commands/app_state.h"
#include "store/database.h"

namespace quilvane {

/// What a kill left of the temporaries of every kind (`platform/temporary_files.h`), wherever this program
/// made them: everywhere below its configuration folder and the home's `.quilvane` (the tools' backups, the
/// environment variables' backups, the database's), and in each folder the table of places holds. Beside
/// them, where an earlier version may have left some before it kept the table: the home (for files such as
/// `~/.claude.json`), each tool's files, skills folder and prompt file; and the folders a snapshot's
/// download unpacked into in the system's temporary folder.
void remove_left_temporary_files(const Path& config_dir, AppState& state);

/// A tool the user configured by hand becomes its first provider, so that nothing is lost on a switch: the
/// single-provider tools' files first, then the official providers are seeded, then the files of the tools
/// that hold many are read. Logs that the first-run welcome notice is pending where the user had providers
/// before and has not confirmed it (`notice_confirmed`).
void import_live_providers(AppState& state, Database& database, bool notice_confirmed);

void seed_official_providers_at_start(Database& database);

/// Only into an empty list: afterwards the list is the truth and the live files follow it.
void import_mcp_servers_once(AppState& state);

}  // namespace quilvane
