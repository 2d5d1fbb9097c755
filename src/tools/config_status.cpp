/*
 * Maps an app to its configuration folder, reports whether that app looks configured, and opens a
 * folder through a callback the caller supplies. The two switches have no default, so a value
 * outside their cases falls through to the "unknown app" failure after them.
 */
#include "tools/config_status.h"

#include <functional>

#include "base/text.h"
#include "base/told.h"
#include "live/claude_desktop/claude_desktop_config.h"
#include "live/codex/codex_live_files.h"
#include "live/gemini/gemini_config.h"
#include "live/hermes/hermes_config.h"
#include "live/openclaw/openclaw_config.h"
#include "live/opencode/opencode_config.h"
#include "live/pi/pi_config.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane {

namespace {

// Existence is tested on `file`, but the path reported is `folder`: for GrokBuild, a folder
// without config.toml gives false along with the folder's path.
ConfigStatus folder_with(Files& files, const Path& folder, const Path& file) {
  return {files.path_exists(file), path_text(folder)};
}

}  // namespace

Result<Path> get_config_dir(AppType app) {
  switch (app) {
    case AppType::Claude: return get_claude_config_dir();
    case AppType::ClaudeDesktop: return get_claude_desktop_library_dir();
    case AppType::Codex: return get_codex_config_dir();
    case AppType::Gemini: return get_gemini_dir();
    case AppType::GrokBuild: return get_grok_config_dir();
    case AppType::OpenCode: return get_opencode_config_dir();
    case AppType::OpenClaw: return get_openclaw_dir();
    case AppType::Hermes: return get_hermes_dir();
    case AppType::Pi: return get_pi_agent_dir();
  }
  return fail(AppError::invalid_input("unknown app"));
}

Result<ConfigStatus> get_config_status(Files& files, Database& db, AppType app, bool proxy_running) {
  switch (app) {
    case AppType::Claude:
      // Here the path is the settings file itself, not its folder as for Codex or in
      // `folder_with`.
      return ConfigStatus{files.path_exists(get_claude_settings_path()),
                          path_text(get_claude_settings_path())};
    case AppType::ClaudeDesktop: {
      const ClaudeDesktopStatus status = TRY(build_claude_desktop_status(files, db, proxy_running));
      return ConfigStatus{status.configured, status.config_library_path};
    }
    case AppType::Codex: {
      // Either sign is enough. Config text that can't be had counts as empty, and so does one of
      // only whitespace, so without the auth file both give false, not an error.
      const bool configured = files.path_exists(get_codex_auth_path()) ||
                              !trim(read_codex_config_text(files).value_or("")).empty();
      return ConfigStatus{configured, path_text(get_codex_config_dir())};
    }
    case AppType::Gemini: return folder_with(files, get_gemini_dir(), get_gemini_env_path());
    case AppType::GrokBuild:
      return folder_with(files, get_grok_config_dir(), get_grok_config_dir() / "config.toml");
    case AppType::OpenCode: return folder_with(files, get_opencode_config_dir(), get_opencode_config_path());
    case AppType::OpenClaw: return folder_with(files, get_openclaw_dir(), get_openclaw_config_path());
    case AppType::Hermes: return folder_with(files, get_hermes_dir(), get_hermes_config_path());
    // Both lookups can fail, and TRY then returns that failure in place of a status.
    case AppType::Pi: return folder_with(files, TRY(get_pi_agent_dir()), TRY(get_pi_models_path()));
  }
  return fail(AppError::invalid_input("unknown app"));
}

Result<> open_folder(const Path& folder, const std::function<Result<>(const Path&)>& open) {
  // Creation comes first so that `open` gets a folder that exists; when it fails, `open` is not
  // called.
  if (!path_exists(folder)) {
    if (auto made = create_folders(folder); !made)
      return fail(
          told_as_cause(AppError::message(fmt::format("创建目录失败: {}", made.error())), made.error()));
  }
  if (auto opened = open(folder); !opened)
    return fail(
        told_as_cause(AppError::message(fmt::format("打开文件夹失败: {}", opened.error())), opened.error()));
  return {};
}

}  // namespace quilvane
