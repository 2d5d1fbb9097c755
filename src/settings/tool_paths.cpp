/*
 * Works out where each command-line tool keeps its configuration. A directory override from the
 * settings store comes first, then for some tools an environment variable, then a folder below
 * home. Paths are worked out anew on each call, so a changed override takes effect at the next
 * one. Prompt files are found through a function that must be registered beforehand.
 */
#include "settings/tool_paths.h"

#include <atomic>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane {
namespace {

Path override_or(std::optional<Path> (SettingsStore::*override)(), std::string_view below_home) {
  if (std::optional<Path> directory = (settings_store().*override)()) return *std::move(directory);
  return get_home_dir() / below_home;
}

// Null until `set_prompt_file_locator` runs; atomic, so it may be set and read on different
// threads.
std::atomic<PromptFileLocator> prompt_file_locator = nullptr;

/// `.claude.json` beside a `.claude` folder in a WSL distribution's home, or nothing when `directory` is not
/// one. Windows paths are plain text here, so the rule reads the text.
std::optional<Path> wsl_claude_user_file(std::string_view directory) {
  // The result is spelt with the separator of the input; one backslash anywhere is enough to
  // choose backslashes.
  const char separator = directory.find('\\') != std::string_view::npos ? '\\' : '/';
  const std::string text = replace_all(directory, "\\", "/");
  std::string_view rest = text;
  // The longer prefix is tried first: "//" matches it too and would leave "?" as the server name.
  if (auto verbatim = strip_prefix(rest, "//?/UNC/")) {
    rest = *verbatim;
  } else if (auto plain = strip_prefix(rest, "//")) {
    rest = *plain;
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> parts = split(rest, "/");
  // parts[0] is the server and parts[1] the distribution, so both must be there.
  if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
  if (!equals_ignore_case(parts[0], "wsl$") && !equals_ignore_case(parts[0], "wsl.localhost"))
    return std::nullopt;

  std::vector<std::string_view> names;
  // Empty parts and "." are skipped, so doubled or trailing separators do no harm; ".." is refused
  // rather than resolved.
  for (std::size_t index = 2; index < parts.size(); ++index) {
    if (parts[index].empty() || parts[index] == ".") continue;
    if (parts[index] == "..") return std::nullopt;
    names.push_back(parts[index]);
  }
  const bool root = names.size() == 2 && names[0] == "root" && names[1] == ".claude";
  const bool user = names.size() == 3 && names[0] == "home" && !names[1].empty() && names[2] == ".claude";
  if (!root && !user) return std::nullopt;

  // `\\wsl$\Ubuntu\home\ann\.claude` gives the names home, ann and .claude; dropping the last
  // yields `\\wsl$\Ubuntu\home\ann\.claude.json`. The prefix holds one separator, or `\\?\UNC` for
  // the verbatim form, and the format adds the next.
  const std::string glue(1, separator);
  const std::string prefix = text.starts_with("//?/") ? glue + glue + "?" + glue + "UNC" : glue;
  names.pop_back();
  return Path(fmt::format("{}{}{}{}{}{}{}.claude.json", prefix, glue, parts[0], glue, parts[1], glue,
                          join(names, glue) + glue));
}

}  // namespace

Path get_claude_config_dir() { return override_or(&SettingsStore::get_claude_override_dir, ".claude"); }

// `claude.json` is used only when it exists and `settings.json` does not. With neither, the path
// returned names a file yet to be created.
Path get_claude_settings_path() {
  const Path directory = get_claude_config_dir();
  if (path_exists(directory / "settings.json")) return directory / "settings.json";
  if (path_exists(directory / "claude.json")) return directory / "claude.json";
  return directory / "settings.json";
}

ConfigStatus read_claude_config_status() {
  const Path path = get_claude_settings_path();
  return {.exists = path_exists(path), .path = path_text(path)};
}

Path get_claude_mcp_path() {
  const Path home_file = get_home_dir() / ".claude.json";
  const std::optional<Path> directory = settings_store().get_claude_override_dir();
  if (!directory) return home_file;
  // An override that merely spells out the default folder keeps the default file, which lies
  // beside `.claude` and not inside it.
  if (normalize_path_for_compare(*directory) == normalize_path_for_compare(get_home_dir() / ".claude")) {
    return home_file;
  }
  if (std::optional<Path> wsl = wsl_claude_user_file(directory->native())) return *wsl;
  return *directory / ".claude.json";
}

Path get_codex_config_dir() { return override_or(&SettingsStore::get_codex_override_dir, ".codex"); }

Path get_codex_auth_path() { return get_codex_config_dir() / "auth.json"; }

Path get_gemini_dir() { return override_or(&SettingsStore::get_gemini_override_dir, ".gemini"); }

Path get_grok_config_dir() { return override_or(&SettingsStore::get_grok_override_dir, ".grok"); }

Path get_opencode_config_dir() {
  return override_or(&SettingsStore::get_opencode_override_dir, ".config/opencode");
}

Path get_openclaw_dir() { return override_or(&SettingsStore::get_openclaw_override_dir, ".openclaw"); }

// `HERMES_HOME` is taken as the directory itself, while `LOCALAPPDATA` gets "hermes" appended.
Path get_hermes_dir() {
  if (std::optional<Path> directory = settings_store().get_hermes_override_dir())
    return *std::move(directory);
  if (std::optional<Path> home = get_env_path("HERMES_HOME")) return *std::move(home);
  if (std::optional<Path> local = get_env_path("LOCALAPPDATA")) return *local / "hermes";
  return get_home_dir() / ".hermes";
}

// `source` follows the choice of directory so that the error can name the setting to correct. An
// empty variable counts as unset, and a relative path fails instead of depending on the working
// directory.
Result<Path> get_pi_agent_dir() {
  std::string_view source = "Pi default";
  Path directory = get_home_dir() / ".pi" / "agent";
  if (std::optional<Path> overridden = settings_store().get_pi_override_dir()) {
    source = "Pi settings override";
    directory = *std::move(overridden);
  } else if (const std::optional<std::string> variable = get_env("PI_CODING_AGENT_DIR");
             variable && !variable->empty()) {
    source = "PI_CODING_AGENT_DIR";
    directory = resolve_override_dir(*variable);
  }
  if (!directory.is_absolute()) {
    return fail(AppError::invalid_input(
        fmt::format("{} must resolve to an absolute directory: {}", source, directory)));
  }
  return directory;
}

void set_prompt_file_locator(PromptFileLocator locator) { prompt_file_locator.store(locator); }

Result<Path> get_prompt_file_path(AppType app) {
  // The pointer is loaded once, so the one tested is the one called.
  if (const PromptFileLocator locator = prompt_file_locator.load()) return locator(app);
  return fail(AppError::message(fmt::format("No prompt file is known for {} before start", app_id(app))));
}

}  // namespace quilvane
