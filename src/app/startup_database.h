// The database as the program opens it at start: a file that cannot be used is kept aside for the newest
// backup with the user's consent, one written by a newer program is left alone for the front end to
// explain, and an open that fails asks the user to retry or exit.
#pragma once

#include <functional>
#include <memory>

#include "base/path.h"
#include "shell/shell.h"
#include "store/database.h"

namespace quilvane {

/// An empty, foreign or damaged database file would open as a new database or fail command by command:
/// with the user's consent it is kept aside and the newest backup takes its place.
void settle_unusable_database(Shell& shell, const Path& config_dir);

/// A database written by a newer program is left alone; the front end explains it.
bool database_too_new(Shell& shell, const Path& config_dir);

/// The database, opened with the hooks `hooks` makes for each try; a file whose content stops the migrations
/// is offered to be kept aside as the check before opening does, and any other failure asks to retry or exit.
std::unique_ptr<Database> open_database_at_start(Shell& shell, const Path& config_dir,
                                                 const std::function<StoreHooks()>& hooks);

}  // namespace quilvane
