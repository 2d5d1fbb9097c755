// The main window: made from its configuration and put where it last stood, the page's navigation and the
// window's own events, and what the core asks of it (shown, hidden, gone in lightweight mode, made anew).
#include <gtk/gtk.h>

#include "base/log.h"
#include "platform/environment.h"
#include "shell/gtk/shell_state.h"

namespace quilvane {

namespace {

using State = GtkShell::State;

// Tests one point, 40 pixels right of the window's corner and 10 below it, against each monitor in
// turn; right and bottom edges count as outside. On a single 1920 by 1080 monitor at 0,0 an x of
// 1879 gives 1919 and passes, 1880 gives 1920 and fails, and a corner at -40,-10 still passes.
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

// GTK destroys a window after delete-event unless a handler returns TRUE. That would leave
// state->window and state->web_view pointing at dead widgets, since they are cleared in
// destroy_main_window and not here.
gboolean window_close_requested(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->hooks.close_requested) state->hooks.close_requested(kMainWindowLabel);
  return TRUE;  // the hook decides; the window stays until then
}

// Runs on moves and resizes. FALSE lets GTK's own handling of the event go on.
gboolean window_configured(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<State*>(data)->remember_window_state();
  return FALSE;
}

// Keeps the two flags remember_window_state reads before it stores a size. Maximized is part of
// the saved state; iconified is held beside it, and also answers window.is_minimized.
gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->current_state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // From here on message_arrived judges callers by this address, so it has to change at the
    // commit, when the view's document changes, and not when a load is merely started.
    state->committed_uri = uri ? uri : "";
    // The new document has no listeners yet.
    state->held_events.unheard();
  }
  if (event == WEBKIT_LOAD_FINISHED && state->hooks.page_loaded) {
    state->hooks.page_loaded(kMainWindowLabel, uri ? uri : "");
  }
}

/// Links the user clicks that lead away from the front end open in the user's own browser or mail program.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  auto* state = static_cast<State*>(data);
  // Other decisions, such as those about a response, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // FALSE lets the view go on by itself: for loads that no click began, and for clicked links
  // within the embedded front end. A request for a new window is never let through, even for an
  // embedded address, because this shell has the one view.
  if (!uri || (!new_window && (!clicked || is_embedded_origin(uri)))) return FALSE;
  webkit_policy_decision_ignore(decision);
  // The navigation is already cancelled. A page that is not the application's own gets no program
  // started for it either.
  if (!state->caller_is_embedded()) return TRUE;
  if (auto opened = State::open_with_default_handler(uri); !opened)
    log::warn("[Opener] {}", opened.error().text());
  return TRUE;
}

}  // namespace

// Both conditions are needed: a test home directory, and the variable set to exactly 1.
// create_window reads this while making the view, as a view cannot be put under automation later.
bool GtkShell::State::automation_wanted() {
  return test_home_dir() && get_env("QUILVANE_TEST_AUTOMATION").value_or("") == "1";
}

/// WebKit's WebDriver starts a session: it drives the main window's view, which was made for it.
void GtkShell::State::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->context.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference to the information, so the one made here is given back.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto* state = static_cast<State*>(data);
                     // A window configured as hidden is shown first, so that the session drives a
                     // visible page. The view returned is the existing one; no second view is
                     // made.
                     if (state->window) gtk_widget_show(state->window);
                     return state->web_view;
                   }),
                   state);
}

Result<> GtkShell::State::open_with_default_handler(std::string_view url) {
  // The capability is checked before anything is launched. Clicked links and the opener.open_url
  // service both come through here, so they are held to the same rule.
  if (!opener_may_open(main_capability(), url)) return fail_message("the opener does not open {}", url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    return fail_message("opening {} failed: {}", url, gerror_text(error));
  }
  return {};
}

// Touches GTK and so belongs on the main thread; create_main_window posts it there. An existing
// window makes it return at once, so a repeated request builds nothing twice.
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

  // The configured size comes first, with no position; a saved entry then replaces the whole
  // state, not single fields.
  current_state = WindowState{config->width, config->height, std::nullopt, std::nullopt, false};
  if (const auto saved = window_states.find(config->label); saved != window_states.end()) {
    current_state = saved->second;
  }
  gtk_window_set_default_size(gtk_window, current_state.width, current_state.height);
  // With a coordinate missing, or the corner off the screens after a monitor was unplugged, the
  // window manager chooses the place. The size is used in either case.
  if (current_state.x && current_state.y && path_is_within_a_monitor(*current_state.x, *current_state.y)) {
    gtk_window_move(gtk_window, *current_state.x, *current_state.y);
  }
  // The normal size was set above, so the window has something to return to when it is
  // unmaximized.
  if (current_state.maximized) gtk_window_maximize(gtk_window);

  g_signal_connect(window, "delete-event", G_CALLBACK(window_close_requested), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(window_configured), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_changed), this);

  // These three properties can be set only while the view is constructed, hence g_object_new. The
  // window takes over the view's floating reference when it is added below, and destroying the
  // window takes the view with it.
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
  // Loading starts after the signals are connected, so load_changed sees the first commit. It does
  // not wait for the window to be shown: a hidden window loads its page too.
  webkit_web_view_load_uri(web_view, start_url().c_str());
  if (config->visible) gtk_widget_show(window);
}

void GtkShell::State::remember_window_state() {
  // Maximized or iconified, the window keeps its last normal size and place. With 1000 by 700
  // stored, a configure event that arrives while maximized is set changes nothing, and 1000 by 700
  // is what gets saved next to the flag.
  if (!window || current_state.maximized || iconified) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  current_state.width = width;
  current_state.height = height;
  // A hidden window has no dependable position, so the earlier one stays.
  if (gtk_widget_get_visible(window)) {
    current_state.x = x;
    current_state.y = y;
  }
}

void GtkShell::State::save_window_states() {
  if (!window) return;
  remember_window_state();
  window_states[std::string(kMainWindowLabel)] = current_state;
  // The qualified name picks the free function that writes the file, not this method. A failed
  // write is logged and otherwise ignored, so hiding or destroying the window still goes ahead.
  if (auto saved = quilvane::save_window_states(window_state_file, window_states); !saved) {
    log::warn("[WindowState] {}", saved.error().text());
  }
}

void GtkShell::show_main_window() {
  post_main([this] {
    // Looked at inside the job, since the window may be destroyed between the call and its turn on
    // the main thread.
    if (!state_->window) return;
    gtk_widget_show(state_->window);
    // Undoes the iconifying that hide_main_window does without a tray; showing the widget alone
    // would not.
    gtk_window_deiconify(GTK_WINDOW(state_->window));
    gtk_window_present(GTK_WINDOW(state_->window));
  });
}

void GtkShell::hide_main_window() {
  post_main([this] {
    if (!state_->window) return;
    // Saved while the window is still visible, because remember_window_state skips the position of
    // a hidden one.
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
    // Comes before the destruction, as the size and position are read from the live window.
    state_->save_window_states();
    gtk_widget_destroy(state_->window);
    state_->window = nullptr;
    state_->web_view = nullptr;
    // With no address and the events marked unheard, nothing passes for the embedded page any
    // more, and events wait until the next window's page says it listens.
    state_->committed_uri.clear();
    state_->held_events.unheard();
    state_->window_exists = false;
  });
}

Result<> GtkShell::create_main_window() {
  // Without its configuration no window is made: said here, since the main thread makes it later.
  if (!state_->context.window(kMainWindowLabel)) {
    return fail(AppError::localized("window.config_missing", "主窗口配置未找到",
                                    "The main window's configuration was not found"));
  }
  // Set ahead of the job, so main_window_exists answers true as soon as this returns, although the
  // widget may not be there yet. Success therefore means that the window was asked for.
  state_->window_exists = true;
  post_main([this] { state_->create_window(); });
  return {};
}

bool GtkShell::main_window_exists() const { return state_->window_exists; }

}  // namespace quilvane
