// What a switch would drop from a tool's live files: the settings there that neither the provider switched to
// nor the common snippet it takes holds, and that do not say which provider the tool talks to. The window
// asks before such a switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// Top-level keys, and `env.NAME` for a variable; for Codex, after them, each comment of `config.toml` that
/// the switch takes out of the file, as its text ("# ..."). None for a tool whose switch drops nothing of its
/// own, or whose files do not read. Each tool's folder says what its switch drops (`switch_drops`).
std::vector<std::string> settings_a_switch_drops(AppType app, const Json& live, const Provider& target,
                                                 std::string_view snippet);

/// What a switch of one tool would drop, as its folder reads its live files.
using SwitchDrops = std::vector<std::string> (*)(const Json& live, const Provider& target,
                                                 std::string_view snippet);
/// None for a tool whose switch drops nothing of its own.
SwitchDrops switch_drops(AppType app);

/// Whether the switch merges the common snippet into what it writes for `target`.
bool switch_takes_snippet(const Provider& target);
/// For a live file that is one JSON object: its top-level keys and `env` variables that neither the target
/// nor the snippet holds, and that do not name the provider. With `env_only` (a tool whose settings are
/// merged into and never replaced) only its variables can be lost.
std::vector<std::string> json_switch_drops(const Json& live, const Provider& target, std::string_view snippet,
                                           bool env_only);

}  // namespace quilvane
