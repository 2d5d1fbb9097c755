// The shell's life: the single instance, the display, the web context with the page's channel, the main loop
// and what it runs for other threads, and the restart.
#include "shell/gtk/gtk_shell.h"

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/app_identity.h"
#include "base/log.h"
#include "platform/environment.h"
#include "shell/gtk/shell_state.h"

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

/// Runs a job posted from any thread on the main loop.
gboolean run_posted_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

/// Becomes the running instance, or hands the arguments to the one that runs: false then, and this launch
/// ends.
bool take_single_instance(GtkShell::State& state) {
  auto instance = SingleInstance::acquire(single_instance_socket_path(), state.args,
                                          [&state](std::vector<std::string> args) {
                                            post_to_main_loop([&state, args = std::move(args)]() mutable {
                                              if (state.hooks.second_instance)
                                                state.hooks.second_instance(std::move(args));
                                            });
                                          });
  if (instance && std::holds_alternative<SingleInstance::HandedOver>(*instance)) return false;
  if (instance) {
    state.instance = std::move(std::get<SingleInstance::Primary>(*instance).instance);
  } else {
    log::warn("[SingleInstance] running without: {}", instance.error().text());
  }
  return true;
}

/// Opens the display, or says on stderr why there is none.
bool open_display(const GtkShell::State& state) {
  g_set_prgname("quilvane");
  g_set_application_name(state.context.product_name.c_str());
  if (gtk_init_check(nullptr, nullptr)) return true;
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
  return false;
}

void set_default_window_icon(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GList* icons = g_list_append(nullptr, gdk_pixbuf_loader_get_pixbuf(loader));
    gtk_window_set_default_icon_list(icons);
    g_list_free(icons);
  }
  g_object_unref(loader);
}

/// The web context that serves the embedded front end, and the content manager that puts the bridge into
/// every page and hands its messages to the shell.
void make_web_context(GtkShell::State& state) {
  const Path data = user_data_dir() / kAppIdentifier / "webview";
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr);
  state.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(state.web_context, kEmbeddedScheme.data(),
                                         GtkShell::State::serve_request, &state, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(state.web_context), kEmbeddedScheme.data());
  if (GtkShell::State::automation_wanted()) {
    webkit_web_context_set_automation_allowed(state.web_context, TRUE);
    g_signal_connect(state.web_context, "automation-started", G_CALLBACK(GtkShell::State::automation_started),
                     &state);
  }
  state.content_manager = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state.content_manager, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(state.content_manager, "script-message-with-reply-received::quilvane",
                   G_CALLBACK(GtkShell::State::message_arrived), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(state.content_manager, kChannel,
                                                                         nullptr);
}

/// Runs the main loop until the core ends it, with the core's setup as its first job and SIGTERM and SIGINT
/// asking the core to quit. False when the setup failed, which ends the loop at once.
bool run_main_loop(GtkShell::State& state) {
  const auto quit_on_signal = +[](gpointer data) -> gboolean {
    auto* state = static_cast<GtkShell::State*>(data);
    if (state->hooks.exit_requested) state->hooks.exit_requested(0);
    return G_SOURCE_CONTINUE;
  };
  const guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, &state);
  const guint on_int = g_unix_signal_add(SIGINT, quit_on_signal, &state);

  bool setup_failed = false;
  post_to_main_loop([&] {
    if (state.hooks.setup) {
      if (auto ready = state.hooks.setup(); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text().c_str());
        setup_failed = true;
        gtk_main_quit();
        return;
      }
    }
    state.set_up = true;
    for (Job& held : std::exchange(state.held_calls, {})) held();
  });
  gtk_main();
  g_source_remove(on_term);
  g_source_remove(on_int);
  return !setup_failed;
}

/// Starts the program anew with the arguments this one was given.
void restart(std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(executable_path().c_str())};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    log::error("restarting failed: {}", gerror_text(error));
  }
}

}  // namespace

std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void post_to_main_loop(Job job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_job, new Job(std::move(job)), nullptr);
}

void GtkShell::State::close_everything() {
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
  if (!take_single_instance(state)) return 0;
  if (!open_display(state)) return 1;
  set_default_window_icon(state.context.assets->window_icon_png);
  make_web_context(state);
  state.window_state_file = window_state_path();
  state.window_states = load_window_states(state.window_state_file);
  state.start_tray();
  state.create_window();

  const bool set_up = run_main_loop(state);
  state.close_everything();
  g_object_unref(state.content_manager);
  g_object_unref(state.web_context);
  state.instance.reset();
  if (!set_up) return 1;
  if (state.exit_code == kRestartExitCode) {
    restart(state.args);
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

}  // namespace quilvane
