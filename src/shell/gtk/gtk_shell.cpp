#include "shell/gtk/gtk_shell.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "base/app_identity.h"
#include "base/log.h"
#include "base/told.h"
#include "platform/environment.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/window_state.h"
#include "shell/held_events.h"

namespace quilvane {

namespace {

/// The name of the message channel between the page and the shell.
constexpr const char* kChannel = "quilvane";

/// Put into every top-level page before its own scripts run. The shell answers only the embedded front end;
/// other pages see the same functions, and every call of theirs is refused.
///
///   await quilvane.invoke("get_providers", {app: "claude"})   // an application command
///   await quilvane.invoke("set_mcp_enabled", args, (warnings) => show(warnings))
///   await quilvane.invoke("window.minimize")                  // a shell service
///   const stop = quilvane.listen("provider-switched", (event) => show(event.payload));
///   await quilvane.emit("name", payload)
constexpr const char* kBridgeScript = R"js((() => {
  if (window.quilvane) return;
  const channel = window.webkit?.messageHandlers?.quilvane;
  const listeners = new Map();
  async function invoke(command, args = {}, warned) {
    if (!channel) throw "the shell's channel is missing";
    const reply = await channel.postMessage(JSON.stringify({ command, args }));
    const value = JSON.parse(reply.slice(1));
    if (reply[0] === "1") return value;
    // A success that went on without something its value does not say: `warned` is handed what.
    if (reply[0] === "2") {
      warned?.(value.warnings);
      return value.ok;
    }
    throw value;
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event)?.delete(handler);
  }
  Object.defineProperty(window, "__quilvaneDeliver", {
    value: (event, payload) => {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "quilvane", {
    value: Object.freeze({ invoke, listen, emit: (event, payload) => invoke("event.emit", { event, payload }) }),
  });
})();)js";

std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

/// Runs a job posted from any thread on the main loop.
gboolean run_posted_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

void post_to_main_loop(Job job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_job, new Job(std::move(job)), nullptr);
}

/// A reply the page waits for. Whoever holds the last reference, on whatever thread, it is answered and let
/// go on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    post_to_main_loop([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  /// Main thread only. A success whose command went on without something its value does not say is answered
  /// in an envelope, with what it went without beside the value: "2" and `{"ok": value, "warnings": [...]}`.
  void send(bool ok, std::string_view json_text, std::string_view warnings = {}) {
    std::string text;
    if (ok && !warnings.empty()) {
      text = fmt::format(R"(2{{"ok":{},"warnings":{}}})", json_text, warnings);
    } else {
      text = ok ? "1" : "0";
      text += json_text;
    }
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

bool path_is_within_a_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    // The title bar's corner must be on a screen, or the window could not be grabbed and moved back.
    if (x + 40 >= area.x && x + 40 < area.x + area.width && y + 10 >= area.y && y + 10 < area.y + area.height)
      return true;
  }
  return false;
}

/// Whether a tray host runs: without one an indicator would be shown nowhere.
bool tray_host_present() {
  // Without a session bus address GIO would try to start a bus of its own.
  if (!get_env("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::info("[Tray] no session bus: {}", gerror_text(error));
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    log::info("[Tray] cannot ask for a tray host: {}", gerror_text(error));
    return false;
  }
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present;
}

}  // namespace

struct GtkShell::State {
  AppContext context;
  std::vector<std::string> args;
  ShellHooks hooks;
  std::thread::id main_thread;
  int exit_code = 0;
  std::unique_ptr<SingleInstance> instance;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  /// The address of the document now shown in the main frame; calls are checked against it.
  std::string committed_uri;
  std::atomic<bool> window_exists = false;
  /// The core's events for the page, held until it listens.
  HeldEvents held_events;

  WindowStates window_states;
  Path window_state_file;
  WindowState current_state;
  bool iconified = false;

  AppIndicator* indicator = nullptr;
  /// Read from any thread; false again once the icon is taken down.
  std::atomic<bool> tray = false;
  GtkWidget* tray_menu = nullptr;

  std::string start_url() const {
    const WindowConfig* config = context.window(kMainWindowLabel);
    std::string url = fmt::format("{}/{}", kEmbeddedOrigin, config ? config->url : "index.html");
    // A test may open another page in the window, to see that it is refused.
    if (test_home_dir()) {
      if (auto other = get_env("QUILVANE_TEST_START_URL"); other && !other->empty()) url = *other;
    }
    return url;
  }

  bool caller_is_embedded() const { return web_view && is_embedded_origin(committed_uri); }

  /// Sends one of the core's events to the page, or holds it until the page listens. Main thread.
  void send_event(HeldEvents::Event event) {
    if (held_events.heard()) {
      deliver(event);
    } else {
      held_events.hold(std::move(event));
    }
  }

  void deliver(const HeldEvents::Event& event) const {
    // Events go to the application's own pages only.
    if (!caller_is_embedded()) return;
    const std::string script =
        fmt::format("window.__quilvaneDeliver?.({}, {});", json_string(event.name), event.payload);
    webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  /// A test in a test home may drive the window through WebKit's WebDriver; never a user's window.
  static bool automation_wanted() {
    return test_home_dir() && get_env("QUILVANE_TEST_AUTOMATION").value_or("") == "1";
  }

  /// WebKit's WebDriver starts a session: it drives the main window's view, which was made for it.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* state = static_cast<State*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state->context.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       auto* state = static_cast<State*>(data);
                       if (state->window) gtk_widget_show(state->window);
                       return state->web_view;
                     }),
                     state);
  }

  // ---- The embedded front end

  static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
    const std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    auto asset = ours ? serve_asset(*state->context.assets, path) : fail_message("not an embedded page");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().text().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string page = path.empty() || path == "/" ? "/index.html" : path;
    auto* content = new std::string(std::move(asset->content));
    GBytes* bytes = g_bytes_new_with_free_func(
        content->data(), content->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        content);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy = page == "/index.html"
                                   ? state->context.content_security_policy
                                   : content_security_policy(state->context.assets->inline_hashes_of(page));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- Calls from the page

  static gboolean message_arrived(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<State*>(data);
    // WebKit reads messages in a JavaScript context of its own, which it frees after a quiet spell and makes
    // anew for the next call. Kept for the life of the process, that costs one machine instead of many.
    static JSCContext* const kept_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    (void)kept_context;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Checked against the document the main frame shows now, never against what the message claims.
    if (auto allowed =
            check_caller(kMainWindowLabel, state->caller_is_embedded() ? state->committed_uri : "");
        !allowed) {
      log::warn("[IPC] refused a call from {}: not the application's own page",
                state->committed_uri.empty() ? "an unknown page" : state->committed_uri);
      pending->send(false, json_string(allowed.error().text()));
      return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto parsed = parse_json(text ? text : "");
    std::vector<std::string> repeated_key = parsed ? repeated_argument_key(text) : std::vector<std::string>();
    g_free(text);
    const JsonView call = parsed ? JsonView(*parsed) : JsonView();
    if (!call["command"].is_string()) {
      pending->send(false, json_string("a call needs a command name"));
      return TRUE;
    }
    std::string command(call["command"].text());
    Json args = call["args"].has_value() ? call["args"].copy() : Json(JsonObject());
    if (is_shell_command_name(command)) {
      state->shell_call(std::move(command), std::move(args), std::move(pending));
    } else {
      state->application_call(std::move(command), std::move(args), std::move(repeated_key),
                              std::move(pending));
    }
    return TRUE;
  }

  void application_call(std::string command, Json args, std::vector<std::string> repeated_key,
                        std::shared_ptr<PendingReply> pending) {
    IpcInvocation call;
    call.command = command;
    call.args = std::move(args);
    call.repeated_key = std::move(repeated_key);
    call.window_label = std::string(kMainWindowLabel);
    call.responder = IpcResponder([pending](bool ok, std::string json_text, std::string warnings) mutable {
      post_to_main_loop([pending = std::move(pending), ok, json_text = std::move(json_text),
                         warnings = std::move(warnings)] { pending->send(ok, json_text, warnings); });
    });
    if (!hooks.ipc || !hooks.ipc(std::move(call))) {
      pending->send(false, write_json(told_failure(fmt::format("Command {} not found", command),
                                                   Told::CommandNotFound, {command})));
    }
  }

  void shell_call(std::string command, Json args, std::shared_ptr<PendingReply> pending) {
    if (auto allowed = check_shell_call(context.capability, command, kMainWindowLabel, committed_uri, args);
        !allowed) {
      log::warn("[IPC] {}", allowed.error().text());
      pending->send(false, json_string(allowed.error().text()));
      return;
    }
    // Outside the message handler, since a dialog runs a loop of its own.
    post_to_main_loop(
        [this, command = std::move(command), args = std::move(args), pending = std::move(pending)] {
          auto answer = run_shell_command(command, args);
          if (answer) {
            pending->send(true, write_json(*answer));
          } else {
            pending->send(false, json_string(answer.error().text()));
          }
        });
  }

  Result<Json> run_shell_command(std::string_view command, const Json& args_value);

  // ---- The main window

  void create_window();
  void remember_window_state();
  void save_window_states();

  static gboolean window_close_requested(GtkWidget*, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->hooks.close_requested) state->hooks.close_requested(kMainWindowLabel);
    return TRUE;  // the hook decides; the window stays until then
  }

  static gboolean window_configured(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<State*>(data)->remember_window_state();
    return FALSE;
  }

  static gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->current_state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    state->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) {
      state->committed_uri = uri ? uri : "";
      // The new document has no listeners yet.
      state->held_events.unheard();
    }
    if (event == WEBKIT_LOAD_FINISHED && state->hooks.page_loaded) {
      state->hooks.page_loaded(kMainWindowLabel, uri ? uri : "");
    }
  }

  /// Links the user clicks that lead away from the front end open in the user's own browser or mail program.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* state = static_cast<State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!uri || (!new_window && (!clicked || is_embedded_origin(uri)))) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (!state->caller_is_embedded()) return TRUE;
    if (auto opened = open_with_default_handler(uri); !opened)
      log::warn("[Opener] {}", opened.error().text());
    return TRUE;
  }

  static Result<> open_with_default_handler(std::string_view url) {
    if (!opener_may_open(main_capability(), url)) return fail_message("the opener does not open {}", url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
      return fail_message("opening {} failed: {}", url, gerror_text(error));
    }
    return {};
  }

  // ---- The tray

  void start_tray() {
    tray = tray_host_present();
    if (!tray) {
      log::info("[Tray] no tray host: the window is minimised rather than hidden");
      return;
    }
    indicator = app_indicator_new("quilvane", "quilvane", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, kAppName.data());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  GtkWidget* build_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : items) {
      GtkWidget* entry;
      if (item.is_separator()) {
        entry = gtk_separator_menu_item_new();
      } else if (item.checked) {
        entry = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *item.checked);
      } else {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
      }
      gtk_widget_set_sensitive(entry, item.enabled);
      if (!item.children.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
      } else if (!item.is_separator()) {
        g_object_set_data_full(G_OBJECT(entry), "quilvane-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                           auto* state = static_cast<State*>(data);
                           const char* id =
                               static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "quilvane-id"));
                           if (state->hooks.tray_item_chosen && id) state->hooks.tray_item_chosen(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  void close_everything() {
    save_window_states();
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    web_view = nullptr;
    held_events.unheard();
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
  }
};

// ---- Shell services the front end may call

namespace {

using ShellState = GtkShell::State;

/// One service of the shell, by the name the capabilities grant (`shell/gtk/capabilities.cpp`). `window` is
/// the main window, never null where `needs_window` says so.
struct ShellService {
  std::string_view name;
  bool needs_window;
  Result<Json> (*run)(ShellState& shell, JsonView args, GtkWindow* window);
};

Json done() { return Json(nullptr); }

Result<Json> emit_event(ShellState& shell, JsonView args, GtkWindow*) {
  const std::string_view event = args["event"].text();
  if (event.empty()) return fail_message("event.emit needs an event name");
  const std::string script = fmt::format("window.__quilvaneDeliver?.({}, {});", json_string(event),
                                         write_json(args["payload"].copy()));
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
  log::Level level = log::Level::Info;
  for (const auto& [name, value] : levels) {
    if (args["level"] == name) level = value;
  }
  if (log::enabled(level)) log::write(level, "ui/front-end", args["message"].text());
  return done();
}

Result<Json> reveal_item(ShellState&, JsonView args, GtkWindow*) {
  const Path item(std::string(args["path"].text()));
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
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, buttons, "%s",
                                             std::string(args["message"].text()).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(args["title"].string().value_or(kAppName)).c_str());
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_YES || answer == GTK_RESPONSE_OK;
}

Result<Json> start_dragging(ShellState&, JsonView, GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  return done();
}

Result<Json> set_skip_taskbar(ShellState& shell, JsonView args, GtkWindow* window) {
  const bool skip = args["skip"].boolean().value_or(false);
  if (skip && !shell.tray) return fail_message("without a tray the window keeps its taskbar button");
  gtk_window_set_skip_taskbar_hint(window, skip);
  return done();
}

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
       TRY(ShellState::open_with_default_handler(args["url"].text()));
       return done();
     }},
    {"opener.reveal_item", false, &reveal_item},
    {"process.exit", false,
     [](ShellState& s, JsonView args, GtkWindow*) -> Result<Json> {
       if (s.hooks.exit_requested) s.hooks.exit_requested(static_cast<int>(args["code"].i64().value_or(0)));
       return done();
     }},
    {"process.restart", false,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> {
       if (s.hooks.exit_requested) s.hooks.exit_requested(kRestartExitCode);
       return done();
     }},
    {"dialog.message", false,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       run_dialog(args, w, GTK_BUTTONS_OK);
       return done();
     }},
    {"dialog.ask", false,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       return Json(run_dialog(args, w, GTK_BUTTONS_YES_NO));
     }},
    {"dialog.confirm", false,
     [](ShellState&, JsonView args, GtkWindow* w) -> Result<Json> {
       return Json(run_dialog(args, w, GTK_BUTTONS_OK_CANCEL));
     }},
    {"window.close", true,
     [](ShellState& s, JsonView, GtkWindow*) -> Result<Json> {
       if (s.hooks.close_requested) s.hooks.close_requested(kMainWindowLabel);
       return done();
     }},
    {"window.minimize", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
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
       gtk_window_set_decorated(w, args["decorations"].boolean().value_or(true));
       return done();
     }},
    {"window.set_skip_taskbar", true, &set_skip_taskbar},
    {"window.title", true,
     [](ShellState&, JsonView, GtkWindow* w) -> Result<Json> {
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

std::vector<std::string_view> GtkShell::service_names() {
  std::vector<std::string_view> names;
  for (const ShellService& service : kShellServices) names.push_back(service.name);
  return names;
}

Result<Json> GtkShell::State::run_shell_command(std::string_view command, const Json& args) {
  const auto* found = std::ranges::find(kShellServices, command, &ShellService::name);
  if (found == std::end(kShellServices)) return fail_message("{} is not available in this shell", command);
  GtkWindow* main = window ? GTK_WINDOW(window) : nullptr;
  if (found->needs_window && !main) return fail_message("the main window does not exist");
  return found->run(*this, JsonView(args), main);
}

// ---- The main window

void GtkShell::State::create_window() {
  if (window) return;
  const WindowConfig* config = context.window(kMainWindowLabel);
  if (!config) return;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, config->title.c_str());
  GdkGeometry limits{};
  limits.min_width = config->min_width;
  limits.min_height = config->min_height;
  gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gtk_window, config->resizable);
  gtk_window_set_decorated(gtk_window, config->decorations);
  gtk_window_set_skip_taskbar_hint(gtk_window, config->skip_taskbar);
  gtk_window_set_accept_focus(gtk_window, config->focus);

  current_state = WindowState{config->width, config->height, std::nullopt, std::nullopt, false};
  if (const auto saved = window_states.find(config->label); saved != window_states.end()) {
    current_state = saved->second;
  }
  gtk_window_set_default_size(gtk_window, current_state.width, current_state.height);
  if (current_state.x && current_state.y && path_is_within_a_monitor(*current_state.x, *current_state.y)) {
    gtk_window_move(gtk_window, *current_state.x, *current_state.y);
  }
  if (current_state.maximized) gtk_window_maximize(gtk_window);

  g_signal_connect(window, "delete-event", G_CALLBACK(window_close_requested), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(window_configured), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_changed), this);

  web_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content_manager,
                   "is-controlled-by-automation", automation_wanted() ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  gtk_widget_show(GTK_WIDGET(web_view));
  window_exists = true;
  webkit_web_view_load_uri(web_view, start_url().c_str());
  if (config->visible) gtk_widget_show(window);
}

void GtkShell::State::remember_window_state() {
  if (!window || current_state.maximized || iconified) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  current_state.width = width;
  current_state.height = height;
  if (gtk_widget_get_visible(window)) {
    current_state.x = x;
    current_state.y = y;
  }
}

void GtkShell::State::save_window_states() {
  if (!window) return;
  remember_window_state();
  window_states[std::string(kMainWindowLabel)] = current_state;
  if (auto saved = quilvane::save_window_states(window_state_file, window_states); !saved) {
    log::warn("[WindowState] {}", saved.error().text());
  }
}

// ---- The shell

GtkShell::GtkShell(AppContext context, std::vector<std::string> args) : state_(std::make_unique<State>()) {
  state_->context = std::move(context);
  state_->args = std::move(args);
}

GtkShell::~GtkShell() = default;

std::vector<std::string> GtkShell::launch_arguments() const { return state_->args; }

int GtkShell::run(ShellHooks hooks) {
  State& state = *state_;
  state.hooks = std::move(hooks);
  state.main_thread = std::this_thread::get_id();

  auto instance = SingleInstance::acquire(single_instance_socket_path(), state.args,
                                          [this](std::vector<std::string> args) {
                                            post_main([this, args = std::move(args)]() mutable {
                                              if (state_->hooks.second_instance)
                                                state_->hooks.second_instance(std::move(args));
                                            });
                                          });
  if (instance && std::holds_alternative<SingleInstance::HandedOver>(*instance)) return 0;
  if (instance) {
    state.instance = std::move(std::get<SingleInstance::Primary>(*instance).instance);
  } else {
    log::warn("[SingleInstance] running without: {}", instance.error().text());
  }

  g_set_prgname("quilvane");
  g_set_application_name(state.context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // A display that is named and does not answer is another fault than none named at all.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 && *x11) || (wayland && *wayland)) {
      std::fprintf(stderr,
                   "Quilvane cannot open the display %s: no display of that name answers. Start it, or set "
                   "DISPLAY (or WAYLAND_DISPLAY) to one that runs.\n",
                   x11 && *x11 ? x11 : wayland);
    } else {
      std::fprintf(stderr,
                   "Quilvane needs a graphical display, and there is none (DISPLAY or WAYLAND_DISPLAY).\n");
    }
    return 1;
  }

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const std::string_view icon = state.context.assets->window_icon_png;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GList* icons = g_list_append(nullptr, gdk_pixbuf_loader_get_pixbuf(loader));
    gtk_window_set_default_icon_list(icons);
    g_list_free(icons);
  }
  g_object_unref(loader);

  const Path data = user_data_dir() / kAppIdentifier / "webview";
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr);
  state.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(state.web_context, kEmbeddedScheme.data(), State::serve_request,
                                         &state, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(state.web_context), kEmbeddedScheme.data());
  if (State::automation_wanted()) {
    webkit_web_context_set_automation_allowed(state.web_context, TRUE);
    g_signal_connect(state.web_context, "automation-started", G_CALLBACK(State::automation_started), &state);
  }
  state.content_manager = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state.content_manager, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(state.content_manager, "script-message-with-reply-received::quilvane",
                   G_CALLBACK(State::message_arrived), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(state.content_manager, kChannel,
                                                                         nullptr);

  state.window_state_file = window_state_path();
  state.window_states = load_window_states(state.window_state_file);
  state.start_tray();
  state.create_window();

  const auto quit_on_signal = +[](gpointer data) -> gboolean {
    auto* state = static_cast<State*>(data);
    if (state->hooks.exit_requested) state->hooks.exit_requested(0);
    return G_SOURCE_CONTINUE;
  };
  const guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, &state);
  const guint on_int = g_unix_signal_add(SIGINT, quit_on_signal, &state);

  bool setup_failed = false;
  post_main([&] {
    if (!state.hooks.setup) return;
    if (auto ready = state.hooks.setup(); !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text().c_str());
      setup_failed = true;
      gtk_main_quit();
    }
  });
  gtk_main();
  g_source_remove(on_term);
  g_source_remove(on_int);
  state.close_everything();
  g_object_unref(state.content_manager);
  g_object_unref(state.web_context);
  state.instance.reset();
  if (setup_failed) return 1;

  if (state.exit_code == kRestartExitCode) {
    std::vector<char*> argv{const_cast<char*>(executable_path().c_str())};
    for (std::string& arg : state.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      log::error("restarting failed: {}", gerror_text(error));
    }
    return 0;
  }
  return state.exit_code;
}

void GtkShell::exit(int code) {
  post_main([this, code] {
    state_->exit_code = code;
    state_->save_window_states();
    gtk_main_quit();
  });
}

void GtkShell::post_main(Job job) { post_to_main_loop(std::move(job)); }

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

void GtkShell::emit(std::string_view event, const Json& payload) {
  post_main([this, event = HeldEvents::Event{std::string(event), write_json(payload)}]() mutable {
    state_->send_event(std::move(event));
  });
}

void GtkShell::show_main_window() {
  post_main([this] {
    if (!state_->window) return;
    gtk_widget_show(state_->window);
    gtk_window_deiconify(GTK_WINDOW(state_->window));
    gtk_window_present(GTK_WINDOW(state_->window));
  });
}

void GtkShell::hide_main_window() {
  post_main([this] {
    if (!state_->window) return;
    state_->save_window_states();
    if (state_->tray) {
      gtk_widget_hide(state_->window);
    } else {
      gtk_window_iconify(GTK_WINDOW(state_->window));
    }
  });
}

void GtkShell::set_skip_taskbar(bool skip) {
  post_main([this, skip] {
    // Without a tray the taskbar button is the only way back to the window.
    if (!state_->window || (skip && !state_->tray)) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(state_->window), skip);
  });
}

void GtkShell::destroy_main_window() {
  post_main([this] {
    if (!state_->window) return;
    state_->save_window_states();
    gtk_widget_destroy(state_->window);
    state_->window = nullptr;
    state_->web_view = nullptr;
    state_->committed_uri.clear();
    state_->held_events.unheard();
    state_->window_exists = false;
  });
}

void GtkShell::create_main_window() {
  state_->window_exists = true;
  post_main([this] { state_->create_window(); });
}

bool GtkShell::main_window_exists() const { return state_->window_exists; }

void GtkShell::set_tray_menu(TrayMenu menu) {
  post_main([this, menu = std::move(menu)] {
    if (!state_->indicator) return;
    GtkWidget* built = state_->build_menu(menu.items);
    g_signal_connect(built, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* state = static_cast<State*>(data);
                       if (state->hooks.tray_menu_opened) state->hooks.tray_menu_opened();
                     }),
                     state_.get());
    app_indicator_set_menu(state_->indicator, GTK_MENU(built));
    if (!menu.tooltip.empty()) app_indicator_set_title(state_->indicator, menu.tooltip.c_str());
    if (state_->tray_menu) gtk_widget_destroy(state_->tray_menu);
    state_->tray_menu = built;
  });
}

bool GtkShell::has_tray() const { return state_->tray; }

void GtkShell::remove_tray_icon() {
  run_on_main_and_wait([this] {
    if (!state_->indicator) return;
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    // From here on a hidden window could not be brought back: it is minimised instead.
    state_->tray = false;
    log::info("已显式从系统托盘移除图标");
  });
}

void GtkShell::release_single_instance() {
  run_on_main_and_wait([this] {
    if (!state_->instance) return;
    state_->instance.reset();
    log::info("[SingleInstance] released: the next launch becomes the running instance");
  });
}

void GtkShell::run_on_main_and_wait(Job job) {
  if (on_main_thread()) {
    job();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_main([job = std::move(job), done]() mutable {
    job();
    done->set_value();
  });
  // A loop that has already ended runs nothing more; the caller is not held for ever.
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    log::warn("the main loop did not run a shell request within 5 s");
  }
}

Shell::Choice GtkShell::ask_retry_or_exit(std::string_view title, std::string_view message) {
  const auto ask = [this, title = std::string(title), message = std::string(message)] {
    GtkWidget* dialog =
        gtk_message_dialog_new(state_->window ? GTK_WINDOW(state_->window) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Retry", GTK_RESPONSE_ACCEPT, "_Exit", GTK_RESPONSE_REJECT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // SIGTERM and SIGINT answer it Exit, as they quit the window: a start that cannot go on still ends when
    // told.
    const auto exit_on_signal = [](gpointer asked) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(asked), GTK_RESPONSE_REJECT);
      return G_SOURCE_CONTINUE;
    };
    const guint on_term = g_unix_signal_add(SIGTERM, exit_on_signal, dialog);
    const guint on_int = g_unix_signal_add(SIGINT, exit_on_signal, dialog);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    g_source_remove(on_term);
    g_source_remove(on_int);
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_ACCEPT ? Choice::Retry : Choice::Exit;
  };
  if (on_main_thread()) return ask();
  std::promise<Choice> answer;
  auto future = answer.get_future();
  post_main([&] { answer.set_value(ask()); });
  return future.get();
}

Result<> GtkShell::open_url(std::string_view url) { return State::open_with_default_handler(url); }

Result<> GtkShell::open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) return fail_message("not a folder path: {}: {}", folder, gerror_text(error));
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) return fail_message("opening {} failed: {}", folder, gerror_text(error));
  return {};
}

void GtkShell::pick_folder(std::optional<std::string> start, FolderPicked done) {
  post_main([this, start = std::move(start), done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Choose a folder", state_->window ? GTK_WINDOW(state_->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!chooser) return done(fail(std::string("GTK made no file chooser")));
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    const auto responded = +[](GtkNativeDialog* dialog, gint response, gpointer data) {
      const std::unique_ptr<FolderPicked> done(static_cast<FolderPicked*>(data));
      std::optional<ChosenFolder> chosen;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
          if (char* path = g_file_get_path(file)) {
            chosen = ChosenFolder{path, false};
            g_free(path);
          } else if (char* uri = g_file_get_uri(file)) {
            chosen = ChosenFolder{uri, true};
            g_free(uri);
          }
          g_object_unref(file);
        }
      }
      g_object_unref(dialog);
      (*done)(std::move(chosen));
    };
    g_signal_connect(chooser, "response", G_CALLBACK(responded), new FolderPicked(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkShell::choose_file(FileDialog dialog, FileChosen done) {
  post_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
    const bool save = dialog.kind == FileDialog::Kind::Save;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title ? dialog.title->c_str() : nullptr, state_->window ? GTK_WINDOW(state_->window) : nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!chooser) return done(std::nullopt);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
    for (const std::string& extension : dialog.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (dialog.suggested_name) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name->c_str());
      }
    }
    const auto responded = +[](GtkNativeDialog* native, gint response, gpointer data) {
      const std::unique_ptr<FileChosen> done(static_cast<FileChosen*>(data));
      std::optional<std::string> chosen;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
          chosen = path;
          g_free(path);
        }
      }
      g_object_unref(native);
      (*done)(std::move(chosen));
    };
    g_signal_connect(chooser, "response", G_CALLBACK(responded), new FileChosen(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

Result<> GtkShell::set_window_theme(Theme theme) {
  post_main([theme] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // The desktop's own choice, remembered the first time so that System can go back to it.
    static const gboolean desktop_prefers_dark = [settings] {
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark;
    }();
    const gboolean dark = theme == Theme::System ? desktop_prefers_dark : theme == Theme::Dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
  return {};
}

Result<> GtkShell::copy_to_clipboard(std::string_view text) {
  post_main([copy = std::string(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
    gtk_clipboard_store(clipboard);
  });
  return {};
}

}  // namespace quilvane
