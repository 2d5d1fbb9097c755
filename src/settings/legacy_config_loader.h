// Loading the legacy `config.json` once, with the upgrades that files of older versions need.
#pragma once

#include "settings/legacy_config.h"

namespace quilvane {

/// Reads `config.json`, creating a default one (with the tools' prompt files imported) when there is none.
/// A file that needed upgrading is written back; the first-generation layout is refused and left alone.
Result<MultiAppConfig> load_multi_app_config();

/// Writes the file with sorted keys, after copying the previous one to `config.json.bak`.
Result<> save_multi_app_config(const MultiAppConfig& config);

/// Folds the per-app server sections into the unified list; false when the list was there already.
bool migrate_legacy_mcp_to_unified(MultiAppConfig& config);

/// Adds the app's prompt file as a prompt; false when there is no file or it is blank.
Result<bool> auto_import_prompt_file(MultiAppConfig& config, AppType app);

}  // namespace quilvane
