// Where each tool keeps its own files: its directory (or the user's override of it), Claude's settings and
// user file; and, as the tools answer it, every app's prompt file.
#pragma once

#include "model/app_type.h"
#include "settings/settings_store.h"

namespace quilvane {

/// The state of Claude's settings file, as the front end shows it.
struct ConfigStatus {
  bool exists = false;
  std::string path;

  bool operator==(const ConfigStatus&) const = default;

  static constexpr auto fields = record("ConfigStatus", required("exists", &ConfigStatus::exists),
                                        required("path", &ConfigStatus::path));
};

// Each directory is the tool's override in the settings when one is set. None of these looks at the disk.

/// `~/.claude`.
Path get_claude_config_dir();
/// `settings.json` in the Claude directory, or the older `claude.json` when only that exists.
Path get_claude_settings_path();
ConfigStatus read_claude_config_status();
/// `.claude.json`: in the home folder, inside an overridden directory, or beside an overridden `.claude` that
/// lies in a WSL distribution's home (`\\wsl$\<distro>\home\<user>\.claude`).
Path get_claude_mcp_path();

/// `~/.codex`.
Path get_codex_config_dir();
Path get_codex_auth_path();
/// `~/.gemini`.
Path get_gemini_dir();
/// `~/.grok`.
Path get_grok_config_dir();
/// `~/.config/opencode`.
Path get_opencode_config_dir();
/// `~/.openclaw`.
Path get_openclaw_dir();
/// `HERMES_HOME`, else `hermes` in `LOCALAPPDATA` when that is set, else `~/.hermes`.
Path get_hermes_dir();
/// `PI_CODING_AGENT_DIR`, else `~/.pi/agent`; it must be absolute.
Result<Path> get_pi_agent_dir();

/// Where a tool keeps its prompt file, as the tool's own folder knows it (its prompt facet); failing with
/// `app.prompts_unsupported` for a tool without one. `app/` plugs it in at start.
using PromptFileLocator = Result<Path> (*)(AppType app);
void set_prompt_file_locator(PromptFileLocator locator);

/// The file whose text is the app's system prompt, as the plugged-in locator finds it. Claude Desktop has
/// none; before a locator is plugged in, no tool has one.
Result<Path> get_prompt_file_path(AppType app);

}  // namespace quilvane
