/*
 * Works out the home, config and data folders and the path of the running executable. A set
 * QUILVANE_TEST_HOME comes first: it becomes the home and makes the XDG variables ignored.
 * Otherwise the home falls from HOME to the passwd entry, then to the current directory.
 */
#include "platform/environment.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"

namespace quilvane {
namespace {

std::optional<Path> profile_dir() {
  if (auto home = get_env_path("HOME")) return home;
  passwd entry{};
  passwd* found = nullptr;
  char strings[4096];
  // A user without an entry gives 0 with `found` null. `pw_dir` points into `strings`, so it is
  // copied into a Path before returning.
  if (getpwuid_r(getuid(), &entry, strings, sizeof strings, &found) != 0 || !found) return std::nullopt;
  return entry.pw_dir;
}

Path xdg_dir(const char* variable, const char* below_home) {
  // A relative value counts as unset: XDG_DATA_HOME=data still gives .local/share under the home.
  const std::optional<Path> chosen = test_home_dir() ? std::nullopt : get_env_path(variable);
  return chosen && chosen->is_absolute() ? *chosen : get_home_dir() / below_home;
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<Path> get_env_path(const char* name) { return owned(non_blank(get_env(name))); }

std::optional<Path> test_home_dir() { return get_env_path("QUILVANE_TEST_HOME"); }

Path get_home_dir() {
  if (auto home = test_home_dir()) return *home;
  if (auto home = profile_dir()) return *home;
  log::warn("无法获取用户主目录，回退到当前目录");
  return ".";
}

Path expand_tilde(std::string_view text) {
  if (text == "~") return get_home_dir();
  // The separator is dropped too: joining an absolute `/a` would discard the home. `~bob/a` stays
  // as written.
  if (text.starts_with("~/") || text.starts_with("~\\")) return get_home_dir() / text.substr(2);
  return text;
}

Path user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Path user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

const Path& executable_path() {
  // Once an update has replaced the file, the kernel reports the old one as "... (deleted)".
  static const Path path = [] {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
  }();
  return path;
}

}  // namespace quilvane
