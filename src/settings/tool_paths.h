// Where each tool keeps its own files: its directory (or the user's override of it), Claude's settings and
// user file, and every app's prompt file.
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
/// The folder OpenClaw's agent works in, where it loads `AGENTS.md` and the other files of its workspace:
/// the one `agents.defaults.workspace` of `openclaw.json` names, else `workspace` in the OpenClaw directory.
/// Fails when the configuration cannot be read.
Result<Path> get_openclaw_workspace_dir();
/// `HERMES_HOME`, else `hermes` in `LOCALAPPDATA` when that is set, else `~/.hermes`.
Path get_hermes_dir();
/// `PI_CODING_AGENT_DIR`, else `~/.pi/agent`; it must be absolute.
Result<Path> get_pi_agent_dir();

/// The file whose text is the app's system prompt. Claude Desktop has none.
Result<Path> get_prompt_file_path(AppType app);

}  // namespace quilvane
