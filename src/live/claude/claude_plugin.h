// Two single keys in Claude Code's own files: the placeholder `primaryApiKey` of its plugin file
// `config.json`, and `hasCompletedOnboarding` in `.claude.json`. Each edit keeps every other key in place,
// and a file that does not read as a JSON object is never overwritten.
#pragma once

#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

/// The `claudeConfigDir` override, else `.claude` in the user's profile folder (`HOME`, not the test home).
Result<Path> claude_plugin_config_dir();
Result<Path> claude_plugin_config_path();

Result<ConfigStatus> get_claude_plugin_status(Files& files);
/// Nothing when the file does not exist.
Result<std::optional<std::string>> read_claude_plugin_config(Files& files);
/// Whether `primaryApiKey` is exactly "any".
Result<bool> is_claude_plugin_applied(Files& files);
/// `official` removes the placeholder, else writes it. True when the file was written.
Result<bool> apply_claude_plugin_config(Files& files, bool official);

/// True when `.claude.json` was written.
Result<bool> set_claude_onboarding_completed(Files& files);
Result<bool> clear_claude_onboarding_completed(Files& files);

}  // namespace quilvane
