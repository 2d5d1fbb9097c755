// The shell's own services the front end may call (`window.minimize`, `opener.open_url`, ...), a row each by
// the name the capabilities grant.
#include <algorithm>

#include <gtk/gtk.h>

#include "base/app_identity.h"
#include "base/log.h"
#include "shell/gtk/shell_state.h"

namespace quilvane {

namespace {

using ShellState = GtkShell::State;

/// One service of the shell, by the name the capabilities grant (`shell/gtk/capabilities.cpp`). `window` is
/// the main window, never null where `needs_window` says so.
struct ShellService {
  std::string_view name;
  bool needs_window;
  // A plain function pointer, which keeps the table constexpr. Its lambdas can capture nothing and
  // get the shell, the arguments and the window passed in.
  Result<Json> (*run)(ShellState& shell, JsonView args, GtkWindow* window);
};

// The JSON null that services answer when they have nothing to report.
Json done() { return Json(nullptr); }

// Sends the page's own event straight back to it, without going through held_events: it is not
// kept for later when the page has no listeners yet.
Result<Json> emit_event(ShellState& shell, JsonView args, GtkWindow*) {
  const std::string_view event = args["event"].text();
  if (event.empty()) return fail_message("event.emit needs an event name");
  const std::string script = fmt::format("window.__quilvaneDeliver?.({}, {});", json_string(event),
                                         write_json(args["payload"].copy()));
  // The view may by now show another page, or be gone, since the service runs from the main loop
  // after the call was accepted.
  if (shell.caller_is_embedded())
    webkit_web_view_evaluate_javascript(shell.web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  return done();
}

Result<Json> write_log(ShellState&, JsonView args, GtkWindow*) {
  static constexpr std::pair<std::string_view, log::Level> levels[] = {{"error", log::Level::Error},
                                                                       {"warn", log::Level::Warn},
                                                                       {"info", log::Level::Info},
                                                                       {"debug", log::Level::Debug},
                                                                       {"trace", log::Level::Trace}};
  // A level that is missing or matches no name in the table is logged as info.
  log::Level level = log::Level::Info;
  for (const auto& [name, value] : levels) {
    if (args["level"] == name) level = value;
  }
  if (log::enabled(level)) log::write(level, "ui/front-end", args["message"].text());
  return done();
}

Result<Json> reveal_item(ShellState&, JsonView args, GtkWindow*) {
  const Path item(std::string(args["path"].text()));
  // GLib builds file addresses from absolute paths only, and a relative one would depend on the
  // process's working directory.
  if (!item.is_absolute()) return fail_message("opener.reveal_item needs an absolute path");
  char* folder_uri = g_filename_to_uri(item.parent_path().c_str(), nullptr, nullptr);
  if (!folder_uri) return fail_message("not a path: {}", item.string());
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(folder_uri, nullptr, &error);
  g_free(folder_uri);
  if (!opened) return fail_message("revealing {} failed: {}", item.string(), gerror_text(error));
  return done();
}

/// A modal dialog over the window (or over nothing while there is none); true when its answer was yes or OK.
bool run_dialog(JsonView args, GtkWindow* window, GtkButtonsType buttons) {
  // The message is passed as an argument to "%s", so a percent sign in it is shown and not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, buttons, "%s",
                                             std::string(args["message"].text()).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(args["title"].string().value_or(kAppName)).c_str());
  // Runs a main loop of its own until the user answers, so other jobs and events are handled
  // meanwhile. This is why shell_call posts its work instead of running it inside WebKit's message
  // handler.
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run leaves the dialog in place, so it is destroyed here.
  gtk_widget_destroy(dialog);
  // Closing the dialog without a button gives another response, and so counts as no.
  return answer == GTK_RESPONSE_YES || answer == GTK_RESPONSE_OK;
}

Result<Json> start_dragging(ShellState&, JsonView, GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  int x = 0, y = 0;
  // The press went to the web view and its event is not at hand, so the drag starts from where the
  // pointer is now, in screen coordinates, as if by button 1. The window manager does the moving
  // from there.
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  return done();
}

Result<Json> set_skip_taskbar(ShellState& shell, JsonView args, GtkWindow* window) {
  // A missing or non-boolean skip means false, which gives the button back.
  const bool skip = args["skip"].boolean().value_or(false);
  // Keeps the same rule as GtkShell::set_skip_taskbar, but tells the page about it instead of
  // ignoring the request.
  if (skip && !shell.tray) return fail_message("without a tray the window keeps its taskbar button");
  gtk_window_set_skip_taskbar_hint(window, skip);
  return done();
}

// The size leaves out the frame the window manager draws. It is the same measure that
// remember_window_state stores.
Result<Json> inner_size(ShellState&, JsonView, GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return Json(JsonObject{{"width", width}, {"height", height}});
}

Result<Json> outer_position(ShellState&, JsonView, GtkWindow* window) {
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  return Json(JsonObject{{"x", x}, {"y", y}});
}

// The services, a row each. A name the capabilities grant that has no row here is not available in this
// shell.
constexpr ShellService kShellServices[] = {
    {"app.name", false,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> { return Json(s.context.product_name); }},
    {"app.version", false,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> { return Json(s.context.version); }},
    {"app.identifier", false,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> { return Json(s.context.identifier); }},
    {"event.emit", false, &emit_event},
    {"events.listening", false,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> {
       // The page has its listeners in place: what came before them goes out first.
       for (const HeldEvents::Event& event : s.held_events.listening()) s.deliver(event);
       return done();
     }},
    {"log.write", false, &write_log},
    {"opener.open_url", false,
     [](ShellState&, JsonView args, GtkWindow*) -> Result<Json> {
       // A refusal or a failed launch returns from here and reaches the page as the call's error.
       TRY(ShellState::open_with_default_handler(args["url"].text()));
       return done();
     }},
    {"opener.reveal_item", false, &reveal_item},
    {"process.exit", false,
     [](ShellState& s, JsonView args, GtkWindow*) -> Result<Json> {
       // A missing code exits with 0. The hook decides what happens next, so the page may still
       // get its answer.
       if (s.hooks.exit_requested) s.hooks.exit_requested(static_cast<int>(args["code"].i64().value_or(0)));
       return done();
     }},
    {"process.restart", false,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> {
       // A restart is an exit request with a code of its own, so it takes the same path as
       // process.exit.
       if (s.hooks.exit_requested) s.hooks.exit_requested(kRestartExitCode);
       return done();
     }},
    {"dialog.message", false,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       // The answer is dropped: however the dialog is closed, the call succeeds.
       run_dialog(args, w, GTK_BUTTONS_OK);
       return done();
     }},
    {"dialog.ask", false,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       return Json(run_dialog(args, w, GTK_BUTTONS_YES_NO));
     }},
    {"dialog.confirm", false,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       // True for OK, false for Cancel or a closed dialog; run_dialog takes yes and OK alike, so
       // both kinds of question share it.
       return Json(run_dialog(args, w, GTK_BUTTONS_OK_CANCEL));
     }},
    {"window.close", true,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> {
       // The same hook as the window manager's close button, so both ways of closing get the same
       // decision. Nothing is destroyed here.
       if (s.hooks.close_requested) s.hooks.close_requested(kMainWindowLabel);
       return done();
     }},
    {"window.minimize", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       // Only a request to the window manager. The iconified flag follows with the window-state
       // event, so window.is_minimized may still answer false straight after this call.
       gtk_window_iconify(w);
       return done();
     }},
    {"window.toggle_maximize", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       if (gtk_window_is_maximized(w)) {
         gtk_window_unmaximize(w);
       } else {
         gtk_window_maximize(w);
       }
       return done();
     }},
    {"window.start_dragging", true, &start_dragging},
    {"window.set_decorations", true,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       // Without a usable value the window gets its decorations, so a malformed call cannot take
       // away its title bar.
       gtk_window_set_decorated(w, args["decorations"].boolean().value_or(true));
       return done();
     }},
    {"window.set_skip_taskbar", true, &set_skip_taskbar},
    {"window.title", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       // An unset title is null in GTK and is answered as an empty string.
       return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
     }},
    {"window.inner_size", true, &inner_size},
    {"window.outer_position", true, &outer_position},
    {"window.is_maximized", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_is_maximized(w)));
     }},
    {"window.is_minimized", true,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> { return Json(s.iconified); }},
    {"window.is_focused", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_is_active(w)));
     }},
    {"window.is_visible", true,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> {
       // The same widget as the window argument, which run_shell_command makes from it; the row's
       // needs_window keeps it from being null.
       return Json(static_cast<bool>(gtk_widget_get_visible(s.window)));
     }},
    {"window.is_decorated", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_get_decorated(w)));
     }},
    {"window.is_resizable", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_get_resizable(w)));
     }},
};

}  // namespace

// The views point at string literals in the table, so they stay valid for the life of the program.
std::vector<std::string_view> GtkShell::service_names() {
  std::vector<std::string_view> names;
  for (const ShellService& service : kShellServices) names.push_back(service.name);
  return names;
}

Result<Json> GtkShell::State::run_shell_command(std::string_view command, const Json& args) {
  // Compares the name member of each row in order. The table is short, so a linear search does.
  const auto* found = std::ranges::find(kShellServices, command, &ShellService::name);
  // A command can be granted by the capability and still have no row here; the page is then told
  // so by name.
  if (found == std::end(kShellServices)) return fail_message("{} is not available in this shell", command);
  GtkWindow* main = window ? GTK_WINDOW(window) : nullptr;
  // Checked once here for the marked rows, so their functions use the window without a test of
  // their own. Rows without the mark, such as the dialogs, may receive null.
  if (found->needs_window && !main) return fail_message("the main window does not exist");
  // The view refers to the caller's arguments and does not own them, so a service has to copy
  // whatever it keeps beyond its return.
  return found->run(*this, JsonView(args), main);
}

}  // namespace quilvane
