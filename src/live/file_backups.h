// Copies of a hand-edited tool file kept before it is overwritten: named by the local time, the oldest
// pruned.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/result.h"
#include "platform/write_plan.h"

namespace quilvane {

/// `backups/<tool>` in the application's configuration directory.
Path tool_backup_dir(std::string_view tool);

/// Writes `text` to `<prefix>_<%Y%m%d_%H%M%S><extension>` in the folder (adding "_1", "_2", ... when the
/// name is taken), then keeps only the newest `backupRetainCount` files with one of `kept_extensions`,
/// oldest by modification time deleted first. A failed deletion is only logged, with `label` naming the
/// tool. Gives the backup's path.
Result<Path> write_pruned_backup(Files& files, const Path& folder, std::string_view prefix,
                                 std::string_view extension,
                                 std::initializer_list<std::string_view> kept_extensions,
                                 std::string_view label, std::string_view text);

}  // namespace quilvane
