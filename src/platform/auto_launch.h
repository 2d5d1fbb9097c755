// Starting the program when the user logs on: an entry in the desktop's autostart folder.
#pragma once

#include "base/result.h"

namespace quilvane {

/// The autostart entry's file.
Path auto_launch_entry_path();

/// Writes the entry for the running executable; a moved installation registers its new place.
Result<> enable_auto_launch();
/// Removes the entry; fails when there is none.
Result<> disable_auto_launch();
/// Whether the entry exists and the desktop's own start-up settings have not switched it off.
Result<bool> is_auto_launch_enabled();

/// Quotes an argument for the `Exec` key of a desktop entry.
std::string quote_desktop_exec_argument(std::string_view argument);

}  // namespace quilvane
