// What other parts of the program read of the model Grok Build's `config.toml` names: the provider service
// at an import, and the proxy for a request that names no model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilvane {
class Files;
}

namespace quilvane::tools::grok {

/// Whether Grok Build's live file names no model, meaning Grok Build's own sign-in.
bool live_config_names_no_model(Files& files);
/// The model of the entry that `models.default` names, when it names one.
std::optional<std::string> config_default_model(std::string_view config_toml);

}  // namespace quilvane::tools::grok
