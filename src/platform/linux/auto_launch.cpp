#include "platform/auto_launch.h"

#include "base/app_identity.h"
#include "base/log.h"
#include "base/told_kinds.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace quilvane {

namespace {

Result<Path> running_executable() {
  const Path& path = executable_path();
  if (path.empty())
    return fail(
        AppError::message("无法获取应用路径: /proc/self/exe cannot be read").told_as(Told::AutoLaunchFailed));
  return path;
}

/// A line `key=value` of the entry's main group, when there is one.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with(key) && line.substr(key.size()).starts_with('=')) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

Path auto_launch_entry_path() { return user_config_dir() / "autostart" / "quilvane.desktop"; }

std::string quote_desktop_exec_argument(std::string_view argument) {
  // Inside double quotes the entry format wants ", `, $ and \ escaped by a backslash, and the key's string
  // type takes one more level of backslashes first: a literal backslash is four of them. "%" starts a field
  // code and is doubled.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '\\') {
      quoted += R"(\\\\)";
    } else if (c == '"' || c == '`' || c == '$') {
      quoted += R"(\\)";
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

Result<> enable_auto_launch() {
  const Path executable = TRY(running_executable());
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\nTerminal=false\n",
      kAppName, quote_desktop_exec_argument(path_text(executable)));
  if (auto written = own_files::write_file_atomically(auto_launch_entry_path(), entry); !written) {
    return fail(AppError::message(fmt::format("启用开机自启失败: {}", written.error()))
                    .told_as(Told::AutoLaunchFailed));
  }
  log::info("已启用开机自启");
  return {};
}

Result<> disable_auto_launch() {
  TRY(running_executable());
  const Path entry = auto_launch_entry_path();
  if (!is_file(entry)) {
    return fail(AppError::message(fmt::format("禁用开机自启失败: {} does not exist", path_text(entry)))
                    .told_as(Told::AutoLaunchFailed));
  }
  if (auto removed = own_files::delete_file(entry); !removed) {
    return fail(AppError::message(fmt::format("禁用开机自启失败: {}", removed.error()))
                    .told_as(Told::AutoLaunchFailed));
  }
  log::info("已禁用开机自启");
  return {};
}

Result<bool> is_auto_launch_enabled() {
  TRY(running_executable());
  auto text = read_text_file_if_exists(auto_launch_entry_path());
  if (!text)
    return fail(AppError::message(fmt::format("检查开机自启状态失败: {}", text.error()))
                    .told_as(Told::AutoLaunchFailed));
  if (!*text) return false;
  // The desktop's start-up settings switch an entry off without removing it.
  const bool hidden = entry_value(**text, "Hidden") == "true";
  const bool switched_off = entry_value(**text, "X-GNOME-Autostart-enabled") == "false";
  return !hidden && !switched_off;
}

}  // namespace quilvane
