// What the parts of the GTK shell share: its state on the main thread, the reply a page waits for, and the
// main loop's helpers. Only the shell's own files include it; GTK stays behind `gtk_shell.h`.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/window_state.h"
#include "shell/held_events.h"

namespace quilvane {

/// The message of a GLib error, which it frees.
std::string gerror_text(GError* error);

/// Runs `job` on the main loop, posted from any thread.
void post_to_main_loop(Job job);

/// `text` as a JSON string.
std::string json_string(std::string_view text);

/// A reply the page waits for. Whoever holds the last reference, on whatever thread, it is answered and let
/// go on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  PendingReply(const PendingReply&) = delete;
  ~PendingReply();

  /// Main thread only. A success whose command went on without something its value does not say is answered
  /// in an envelope, with what it went without beside the value: "2" and `{"ok": value, "warnings": [...]}`.
  void send(bool ok, std::string_view json_text, std::string_view warnings = {});

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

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
  /// The page's calls wait here while the core sets up: a start-up dialog runs the main loop, and the page
  /// loads and calls beneath it before the core can answer.
  bool set_up = false;
  std::vector<Job> held_calls;

  WindowStates window_states;
  Path window_state_file;
  WindowState current_state;
  bool iconified = false;

  AppIndicator* indicator = nullptr;
  /// Read from any thread; false again once the icon is taken down.
  std::atomic<bool> tray = false;
  GtkWidget* tray_menu = nullptr;

  // ---- The page: the embedded front end, its calls and the core's events (`page_calls.cpp`)

  std::string start_url() const;
  bool caller_is_embedded() const { return web_view && is_embedded_origin(committed_uri); }

  /// Sends one of the core's events to the page, or holds it until the page listens. Main thread.
  void send_event(HeldEvents::Event event);
  void deliver(const HeldEvents::Event& event) const;

  static void serve_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean message_arrived(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data);
  void application_call(std::string command, Json args, std::vector<std::string> repeated_key,
                        std::shared_ptr<PendingReply> pending);
  void shell_call(std::string command, Json args, std::shared_ptr<PendingReply> pending);

  // ---- The shell's own services, by name (`shell_services.cpp`)

  Result<Json> run_shell_command(std::string_view command, const Json& args_value);

  // ---- The main window (`main_window.cpp`)

  /// A test in a test home may drive the window through WebKit's WebDriver; never a user's window.
  static bool automation_wanted();
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

  void create_window();
  void remember_window_state();
  void save_window_states();
  static Result<> open_with_default_handler(std::string_view url);

  // ---- The tray (`tray.cpp`)

  void start_tray();
  GtkWidget* build_menu(const std::vector<TrayMenuItem>& items);

  /// Saves the window's state and takes down the window and the tray icon, as the loop ends.
  void close_everything();
};

}  // namespace quilvane
