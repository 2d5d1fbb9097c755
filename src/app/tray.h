// The tray: its menu kept up to date, and what a click on an entry does.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/tray_menu.h"
#include "commands/command_table.h"

namespace quilvane {

/// What a tray entry starts in the services above; each may be unset until its service exists.
struct TrayActions {
  /// Makes the provider current, in the background.
  std::function<void(AppType, std::string provider_id)> switch_provider;
  /// Turns on automatic failover for the app, in the background.
  std::function<void(AppType)> auto_mode;
  /// Applies a profile to a tool (`scope`), in the background.
  std::function<void(std::string scope, std::string profile_id)> apply_profile;
  /// Leaves a tool (`scope`) without a project, at once.
  std::function<void(std::string scope)> clear_profile;
  /// Ends the program as the user's Quit.
  std::function<void()> quit;
  /// The product's home page; empty when this build has none.
  std::string home_page;
};

class Tray {
 public:
  Tray(AppHandle& app, TrayMenuSources sources, TrayActions actions);

  /// Builds the menu from what is stored and hands it to the shell; a menu that cannot be built is dropped.
  void refresh() { (void)rebuild(); }
  /// The same, telling why the menu could not be built (the shell then keeps the one it shows).
  Result<> rebuild();
  /// A click on an entry, by its id.
  void handle_menu_item(std::string_view id);

 private:
  AppHandle& app_;
  TrayMenuSources sources_;
  TrayActions actions_;
  /// Refreshes come from the main thread and from the usage queries' workers; one builds at a time.
  std::mutex building_;
  std::map<AppType, std::string> titles_;
};

}  // namespace quilvane
