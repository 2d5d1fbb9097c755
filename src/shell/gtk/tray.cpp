// The tray: whether a host shows it, the indicator and the menu the core gives it.
#include <gtk/gtk.h>

#include "base/app_identity.h"
#include "base/log.h"
#include "platform/environment.h"
#include "shell/gtk/shell_state.h"

namespace quilvane {

namespace {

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
  // Asks the bus itself whether somebody owns the watcher's name, which starts no service. The
  // call blocks the calling thread, for 2000 ms at most.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  // Drops only this function's reference; the reply is an object of its own and outlives it.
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

// Without a host `indicator` stays null, and `set_tray_menu` and `remove_tray_icon` then do
// nothing. The icon gets its menu later, from `set_tray_menu`.
void GtkShell::State::start_tray() {
  tray = tray_host_present();
  if (!tray) {
    log::info("[Tray] no tray host: the window is minimised rather than hidden");
    return;
  }
  indicator = app_indicator_new("quilvane", "quilvane", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, kAppName.data());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Builds one level and calls itself for submenus. An entry with children only opens its submenu;
// only a leaf that is no separator carries an id and reports being chosen.
GtkWidget* GtkShell::State::build_menu(const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    GtkWidget* entry;
    if (item.is_separator()) {
      entry = gtk_separator_menu_item_new();
    } else if (item.checked) {
      entry = gtk_check_menu_item_new_with_label(item.label.c_str());
      // Set before the handler below is connected: changing the mark emits "activate" itself,
      // which would otherwise be reported as the user's choice. A `checked` that holds false still
      // makes a check entry, just unticked.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *item.checked);
    } else {
      entry = gtk_menu_item_new_with_label(item.label.c_str());
    }
    gtk_widget_set_sensitive(entry, item.enabled);
    if (!item.children.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
    } else if (!item.is_separator()) {
      // The entry owns its copy of the id and frees it with itself, as `items` may be gone when
      // the user chooses.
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

void GtkShell::set_tray_menu(TrayMenu menu) {
  post_main([this, menu = std::move(menu)] {
    if (!state_->indicator) return;
    GtkWidget* built = state_->build_menu(menu.items);
    // Connected to the outermost menu alone, so opening a submenu does not call the hook.
    g_signal_connect(built, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* state = static_cast<State*>(data);
                       if (state->hooks.tray_menu_opened) state->hooks.tray_menu_opened();
                     }),
                     state_.get());
    // The new menu is in place before the old one is destroyed, so the indicator is not left with
    // a destroyed menu.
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
    // The indicator is hidden, not freed, so a menu set later still finds a valid pointer.
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    // From here on a hidden window could not be brought back: it is minimised instead.
    state_->tray = false;
    log::info("已显式从系统托盘移除图标");
  });
}

}  // namespace quilvane
