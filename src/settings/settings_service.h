// What the settings commands do: hand the front end its copy of the settings and take it back.
#pragma once

#include <functional>

#include "settings/settings_store.h"

namespace quilvane {

/// What a change of the unified Codex history must do besides saving it; the provider service supplies it.
struct CodexUnifyToggle {
  /// Rewrites Codex's live files for its current provider under the new setting.
  std::function<Result<>()> rewrite_live;
  /// Starts moving the existing history over, in the background.
  std::function<void()> start_migration;
};

/// The record the front end sent, with what it cannot know put back from the stored one: the secrets it was
/// sent empty, sync settings it left out, and the record of local migrations.
AppSettings merge_incoming_settings(AppSettings incoming, const AppSettings& stored);

/// Merges and saves under one hold of the store's lock. Without `toggle`, a change of the unified history is
/// only saved.
Result<bool> save_settings(Files& files, SettingsStore& store, AppSettings incoming,
                           const CodexUnifyToggle* toggle);

}  // namespace quilvane
