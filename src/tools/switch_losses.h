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
/// own, or whose files do not read.
std::vector<std::string> settings_a_switch_drops(AppType app, const Json& live, const Provider& target,
                                                 std::string_view snippet);

}  // namespace quilvane
