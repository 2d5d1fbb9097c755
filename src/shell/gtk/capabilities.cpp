/*
 * Decides which shell-service calls a page may make and which addresses the opener may launch. A
 * fixed table ties each command to one grant, and the capability lists the grants, windows and URL
 * patterns in force. A check goes through origin, window, grant and, for the opener, the URL, and
 * stops at the first refusal, which it answers as a failed result. The functions read only
 * constants and their arguments, so they keep no state between calls.
 */
#include "shell/gtk/capabilities.h"

#include <algorithm>

#include "shell/gtk/app_context.h"
#include "shell/shell.h"

namespace quilvane {

namespace {

// Being listed grants nothing: `store.get` is known here, but `main_capability` leaves out
// `store.default`, so the call is refused. Commands that share a grant are admitted together, so
// one added under `window.read` is open to the page at once.
constexpr ShellCommand kShellCommands[] = {
    {"app.name", "app.default"},
    {"app.version", "app.default"},
    {"app.identifier", "app.default"},
    {"event.emit", "event.default"},
    {"events.listening", "event.default"},
    {"window.title", "window.read"},
    {"window.inner_size", "window.read"},
    {"window.outer_position", "window.read"},
    {"window.is_maximized", "window.read"},
    {"window.is_minimized", "window.read"},
    {"window.is_focused", "window.read"},
    {"window.is_visible", "window.read"},
    {"window.is_decorated", "window.read"},
    {"window.is_resizable", "window.read"},
    {"window.close", "window.close"},
    {"window.minimize", "window.minimize"},
    {"window.toggle_maximize", "window.toggle-maximize"},
    {"window.start_dragging", "window.start-dragging"},
    {"window.set_decorations", "window.set-decorations"},
    {"window.set_skip_taskbar", "window.set-skip-taskbar"},
    {"window.show", "window.show"},
    {"window.hide", "window.hide"},
    {"window.set_focus", "window.set-focus"},
    {"window.set_size", "window.set-size"},
    {"window.set_position", "window.set-position"},
    {"dialog.message", "dialog.default"},
    {"dialog.ask", "dialog.default"},
    {"dialog.confirm", "dialog.default"},
    {"log.write", "log.default"},
    {"opener.open_url", "opener.default"},
    {"opener.reveal_item", "opener.default"},
    {"process.exit", "process.default"},
    {"process.restart", "process.default"},
    {"store.get", "store.default"},
    {"store.set", "store.default"},
    {"window_state.save", "window-state.default"},
    {"window_state.restore", "window-state.default"},
    {"deep_link.get_current", "deep-link.default"},
};

/// '*' matches any run of characters; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Only the first star is handled here; the recursion takes care of later ones.
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  // A text that passes has at least `star` characters, so `substr(at)` below never starts past its
  // end.
  if (!text.starts_with(pattern.substr(0, star))) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (std::size_t at = star; at <= text.size(); ++at) {
    if (glob_matches(rest, text.substr(at))) return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

std::span<const ShellCommand> shell_commands() { return kShellCommands; }

// A linear search by exact name. The pointer leads into the constant table, so it stays valid for
// the program's life; an unknown name gives null.
const ShellCommand* find_shell_command(std::string_view name) {
  const auto found = std::ranges::find(kShellCommands, name, &ShellCommand::name);
  return found == std::end(kShellCommands) ? nullptr : found;
}

bool is_shell_command_name(std::string_view name) { return name.find('.') != std::string_view::npos; }

Capability main_capability() {
  Capability capability;
  capability.windows = {std::string(kMainWindowLabel)};
  capability.local_only = true;
  // `check_shell_call` refuses a command whose grant is missing from this list. `window.show`,
  // `window.hide`, `window.set-focus`, `window.set-size` and `window.set-position` are left out,
  // so the page cannot use them.
  capability.permissions = {
      // What every page of the application needs: names, events, images, paths, menus and the tray, and
      // reading (never changing) the window and the web view.
      "app.default", "event.default", "image.default", "path.default", "resources.default", "menu.default",
      "tray.default", "webview.read", "window.read",
      // The window operations of a page that draws its own title bar.
      "window.close", "window.minimize", "window.toggle-maximize", "window.start-dragging",
      "window.set-decorations", "window.set-skip-taskbar",
      // The services the front end uses itself. The key-value store, window state and deep links are the
      // core's alone.
      "dialog.default", "log.default", "opener.default", "process.default", "updater.default"};
  // Any other scheme, such as `file:`, matches no pattern and is refused.
  capability.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return capability;
}

bool is_embedded_origin(std::string_view uri) {
  if (!uri.starts_with(kEmbeddedOrigin)) return false;
  const std::string_view rest = uri.substr(kEmbeddedOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Looks at neither the command nor a capability, so it suits calls that no grant governs. The
// page's origin is tested before the window.
Result<> check_caller(std::string_view window_label, std::string_view page_uri) {
  if (!is_embedded_origin(page_uri)) {
    return fail_message("calls are answered only for the application's own pages, not for {}", page_uri);
  }
  if (window_label != kMainWindowLabel) return fail_message("window {} may not call the core", window_label);
  return {};
}

Result<> check_shell_call(const Capability& capability, std::string_view command,
                          std::string_view window_label, std::string_view page_uri, const Json& args) {
  if (capability.local_only && !is_embedded_origin(page_uri)) {
    return fail_message("{} not allowed: calls are answered only for the application's own pages", command);
  }
  if (!contains(capability.windows, window_label)) {
    return fail_message("{} not allowed in window {}", command, window_label);
  }
  const ShellCommand* known = find_shell_command(command);
  // A command the table lacks and one that is not granted get the same answer. The null test must
  // come first, as the grant is read through the pointer.
  if (!known || !contains(capability.permissions, known->permission)) {
    return fail_message("{} not allowed for the front end", command);
  }
  // For this command the grant is not enough: the address in the arguments must also fit the
  // opener's scope.
  if (command == "opener.open_url") {
    const std::string_view url = JsonView(args)["url"].text();
    if (!opener_may_open(capability, url)) return fail_message("opener.open_url not allowed for {}", url);
  }
  return {};
}

bool opener_may_open(const Capability& capability, std::string_view url) {
  return std::ranges::any_of(capability.opener_url_scope,
                             [url](const std::string& pattern) { return glob_matches(pattern, url); });
}

}  // namespace quilvane
