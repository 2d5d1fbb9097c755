// What the front end may call of the shell's own services, and from where. The application's own commands
// are not governed by these grants, but they too are answered only for the embedded front end.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quilvane {

/// A shell-service command the front end can name: "<service>.<operation>", such as "window.minimize".
struct ShellCommand {
  std::string_view name;
  /// The grant that admits it.
  std::string_view permission;
};

/// The shell-service commands this shell knows, granted or not.
std::span<const ShellCommand> shell_commands();
const ShellCommand* find_shell_command(std::string_view name);
/// Whether the name is of a shell service (it has a dot); application commands have none.
bool is_shell_command_name(std::string_view name);

struct Capability {
  /// Labels of the windows it applies to.
  std::vector<std::string> windows;
  /// Only pages of the embedded front end; no remote origin.
  bool local_only = true;
  std::vector<std::string> permissions;
  /// Patterns a URL must match for the opener to open it ("https://*").
  std::vector<std::string> opener_url_scope;
};

/// The one capability of the application.
Capability main_capability();

/// Whether `uri` is a page of the embedded front end (scheme and host exactly).
bool is_embedded_origin(std::string_view uri);

/// Whether a page at `page_uri` in window `window_label` may call anything at all.
Result<> check_caller(std::string_view window_label, std::string_view page_uri);

/// Whether the front end may make this shell-service call; answers the refusal's text otherwise.
Result<> check_shell_call(const Capability& capability, std::string_view command,
                          std::string_view window_label, std::string_view page_uri, const Json& args);

/// Whether the opener's scope admits the URL.
bool opener_may_open(const Capability& capability, std::string_view url);

}  // namespace quilvane
