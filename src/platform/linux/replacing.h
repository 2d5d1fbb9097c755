// What the replacement of a file is made of, shared by the plain write (`files.cpp`), the write laid over a
// changed file (`laid_over_write.cpp`) and the plan in force (`write_plan.cpp`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "base/result.h"
#include "platform/files.h"
#include "platform/linux/file_descriptor.h"
#include "platform/write_plan.h"

namespace quilvane::replacing {

/// The guard's word on a write to `path` that reaches another file than the one it names, through a link of
/// its own or of one of its folders.
Result<> check_link_guard(const Path& path);
/// The file that writing to `path` reaches; it need not exist.
Result<Path> follow_links(Path path);
/// The name a reading or a held write of `path` is kept under: the file it reaches, absolute.
Path reading_key(const Path& path);

/// What tells a temporary of this process apart from its others: "<time>.<counter>".
std::string unique_suffix();

struct TemporaryFile {
  Path path;
  FileDescriptor descriptor;
};
/// An owner-only temporary file beside `target`, made anew.
Result<TemporaryFile> create_temporary_beside(const Path& target);
/// Writes the bytes into the temporary and makes them durable, telling each step.
Result<> fill_temporary(const TemporaryFile& temporary, const Path& target, std::string_view bytes);
/// Gives the temporary the owner and mode of the file it replaces.
void copy_access(const struct stat& from, const FileDescriptor& to);
void sync_folder(const Path& folder);

/// What stands at a name, as `lstat` sees it.
enum class Entry { Missing, File, Link, Other };
Entry entry_at(const Path& path);

/// A whole read, bounded, of what the file holds, no one's reading of it.
Result<std::string> read_whole(const Path& path, std::size_t max_bytes);
bool is_missing(const AppError& error);
Result<std::optional<std::string>> unless_missing(Result<std::string> content);
/// What a file holds now, without counting as the work's reading of it.
Result<std::optional<std::string>> current_content(const Path& file);
/// What a file held a moment ago, as a later read of it is judged by: its size, and the file (by its inode)
/// that held it, where known.
struct Earlier {
  std::size_t size = 0;
  std::optional<ino_t> inode;
};
/// A whole read of the file (`content`, read with `max_bytes`) that is not taken for the whole file where it
/// may be one caught half-saved in place (emptied, then written): empty where it held something a moment
/// ago (`than`; unknown: none), or shorter than it was where the same file was changed in place since (a
/// file renamed into the name is written whole). It is read again until it is not, or until the file stays
/// as it is for a while, which takes it as it is; a file that never stops changing meanwhile fails with the
/// reason.
Result<std::string> settled_read(const Path& path, std::size_t max_bytes, Result<std::string> content,
                                 const std::optional<Earlier>& than);
/// What a file holds now (as `current_content`), read again while `settled_read` would.
Result<std::optional<std::string>> settled_content(const Path& file, const Earlier& than);

/// A file refused for its size: named with the size, so that the person knows which one and by how much.
AppError too_large_error(const Path& file, std::uint64_t size);
AppError replace_failed(const Path& temporary, const Path& target, std::error_code error);

/// The write of a file the plan in force knows (`expected`: what the work read or last wrote there): where
/// the file changed since, the work's change is laid over what it holds.
Result<> replace_laid_over(const PlansInForce& plans, const Path& named, const Path& key,
                           std::optional<std::string> expected, std::string intended, FileAccess access);

}  // namespace quilvane::replacing

/// What the file functions ask of the plans they work under (`WritePlan`).
namespace quilvane::plan_in_force {

/// The held plan's write of the file (by its reading key), if a held plan is in force and holds one.
const HeldWrite* held(const PlansInForce& plans, const Path& key);
/// What a read of the file finds under the held plan in force where that reads the files as read: the
/// laid-over plan's reading of it; none otherwise.
std::optional<std::optional<std::string>> held_reading(const PlansInForce& plans, const Path& key);
/// Whether a held plan is in force: the write is held, once judged.
bool holds(const PlansInForce& plans);
void hold(const PlansInForce& plans, Path key, std::optional<std::string> bytes, FileAccess access);

/// The laid-over plan's reading of the file; none when there is no such plan or it has none.
std::optional<std::optional<std::string>> reading(const PlansInForce& plans, const Path& key);
/// Whether the laid-over plan in force keeps readings of the file: one of the change layer's languages.
bool remembers(const PlansInForce& plans, const Path& key);
/// What the file held when it was last read under a plan or written by one, in this process; none where it
/// was neither, or was found missing.
std::optional<replacing::Earlier> last_seen(const Path& key);
/// Keeps what a read of the whole file found (`content`, read with `max_bytes`) as the plan's reading.
void note_read(const PlansInForce& plans, const Path& path, std::size_t max_bytes,
               const Result<std::string>& content);
/// What the work wrote is what it knows of the file next.
void remember_written(const PlansInForce& plans, const Path& key, std::optional<std::string> bytes);
/// A rename takes what it knew of both names away.
void forget(const PlansInForce& plans, const Path& key);
/// A write or a removal of a file the work could not read for its size is refused, and so is one of a
/// large file the change layer knows that the work never read.
Result<> refuse_unread(const PlansInForce& plans, const Path& key, const Path& named);

/// The change layer's text for a write laid over a file that changed, or why it cannot be laid.
Result<std::string> lay_over(const Path& target, const std::optional<std::string>& read,
                             std::string_view written, const std::optional<std::string>& now);

}  // namespace quilvane::plan_in_force
