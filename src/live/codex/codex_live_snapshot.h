// Snapshots of Codex's whole live state, taken before a change that may have to be undone. A restore keeps a
// login that the same account renewed in the meantime instead of rolling it back to older tokens.
#pragma once

#include "platform/files.h"
#include "platform/write_plan.h"

namespace quilvane {

struct CodexLiveSnapshot {
  FileSnapshot auth;
  FileSnapshot config;
  FileSnapshot catalog;
  FileSnapshot managed_marker;
};

Result<CodexLiveSnapshot> snapshot_codex_live_files(Files& files);
/// Restores every file it can; one error lists every failure.
Result<> restore_codex_live_snapshot(Files& files, const CodexLiveSnapshot& snapshot);

}  // namespace quilvane
