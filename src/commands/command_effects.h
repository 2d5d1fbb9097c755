// What each command of the table may change besides its answer: the database, the files of the tools
// (with the user's own files beside them: shell start files, a tool's prompt and memory files), and the
// program's own files that hold what the data holds (a backup, an export, the sync status of an upload). The
// tests that check that nothing is lost (a kill at every write, hand edits that outlive every command) loop
// over the commands marked here. The table is not built while a command it registers is missing here, or
// one listed here is not registered (`commands/command_groups.cpp`): the program stops as it builds it.
//
// A command marked as writing the tools' files runs under a laid-over `WritePlan` (`platform/write_plan.h`,
// put in force by `commands/command_table.h`), and so do the proxy's failover switch
// (`app/proxy_server_host.cpp`), a click in the tray (`app/takeover_steps.cpp`), the steps a sync hands the
// services (`app/sync_hooks.cpp`) and the start's finishing of cut commands (`app/application.cpp`). A test
// holds the end-to-end tables against this list (`--list-command-effects`): each command is in them or named
// with the reason it is not.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quilvane {

enum CommandWrites : unsigned {
  kWritesNothing = 0,
  kWritesDatabase = 1u << 0,
  kWritesToolFiles = 1u << 1,
  kWritesBoth = kWritesDatabase | kWritesToolFiles,
  kWritesOwnFiles = 1u << 2,
};

struct CommandEffect {
  std::string_view name;
  unsigned writes = kWritesNothing;
};

/// Every command of the table, each once, in the order of the command groups.
std::span<const CommandEffect> command_effects();
/// What the command writes; none for a name the list does not hold.
std::optional<unsigned> command_writes(std::string_view name);
/// "database", "tool-files", "database,tool-files", "own-files" or "none".
std::string_view command_writes_text(unsigned writes);

}  // namespace quilvane
