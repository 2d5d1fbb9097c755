// The Grok Build configuration readers, kept in a file of their own so that their header need not meet the
// Codex readers' in one unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilvane::proxy {

/// The model of the entry that `models.default` names, when it names one.
std::optional<std::string> grok_config_default_model(std::string_view config_toml);

}  // namespace quilvane::proxy
