// Usage from Codex's rollout logs: one row per billed request of a thread, a fork's replay of its parent not
// billed again, and the rebuild that imports everything afresh.
#pragma once

#include "tools/usage_import_facet.h"

namespace quilvane {

class CodexUsageImporter final : public SessionUsageImporter {
 public:
  std::string_view label() const override { return "Codex"; }
  Result<SessionSyncResult> import(Database& database) const override;
};

/// Removes the Codex session rows, their rollups, ledger entries and cursors, and forgets the deferred files.
/// The caller holds the database lock inside a savepoint.
Result<> delete_codex_session_usage_rows(sql::Connection& connection, const Path& codex_dir);
void reset_codex_sync_state();

/// The model without its provider prefix and its date suffix ("openai/gpt-5-2025-08-07" is "gpt-5").
std::string normalize_codex_model(std::string_view model);

}  // namespace quilvane
