// Writing the program's own files: its database's companions, its settings, accounts and secrets, its exports
// and backups, the autostart entry. Nothing else writes these, so each write is made as given, under no plan.
//
// A tool's file is never written here: it is written through the `Files` handle of the work's plan
// (`platform/write_plan.h`), which reads it back and lays the change over what the tool wrote meanwhile.
// `live/` and `tools/` may not include this header (`cmake/CheckIncludes.cmake`).
#pragma once

#include <string_view>

#include "platform/files.h"

namespace quilvane::own_files {

/// Replaces the file with `bytes`, durably, by one rename, creating its folder first. A symbolic link is
/// written through, unless the link guard refuses it.
Result<> write_file_atomically(const Path& target, std::string_view bytes,
                               FileAccess access = FileAccess::KeepExisting);
/// Succeeds when there is no such file.
Result<> delete_file(const Path& path);
Result<> rename_file(const Path& from, const Path& to);
/// Replaces `destination`. The copy is for the owner only.
Result<> copy_file_with_context(const Path& source, const Path& destination);
/// Copies a file that cannot be read to a free damaged-copy name beside it, owner-only: two copies of the
/// same second keep both. Gives the copy's path.
Result<Path> keep_damaged_copy(const Path& file);
/// Puts the file back as the snapshot holds it: its bytes, or no file.
Result<> restore_file_snapshot(const FileSnapshot& snapshot);

}  // namespace quilvane::own_files
