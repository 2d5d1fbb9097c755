// Reading and replacing files. Every error names the file, and no reader ever sees a half-written one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quilvane {

bool path_exists(const Path& path);
bool is_folder(const Path& path);
bool is_file(const Path& path);

/// Creates the folder and its missing parents, for the owner only.
Result<> create_folders(const Path& folder);
/// Takes group and other access from a folder of ours that has any, and says whether it did. A folder of
/// another user is left as it is.
Result<bool> make_folder_private(const Path& folder);
/// Creates the file empty for the owner only, or makes an existing one so, before another library (SQLite,
/// say) opens it with a mode of its own.
Result<> create_private_file(const Path& file);
/// The folder's entries, sorted by name.
Result<std::vector<Path>> list_folder(const Path& folder);

/// A regular file opened for reading. It is opened without waiting, so that a named pipe or a device standing
/// where a file was expected never holds the reader up, and anything that is not a regular file (a pipe, a
/// device, a folder, a socket) is refused with an error that names it.
class ReadableFile {
 public:
  enum class Links { Follow, Refuse };
  /// With `Links::Refuse` a symbolic link at `path` itself is refused as well.
  static Result<ReadableFile> open(const Path& path, Links links = Links::Follow);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ~ReadableFile();

  int descriptor() const { return descriptor_; }
  /// The size when it was opened.
  std::uint64_t size() const { return size_; }
  /// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  Result<std::string> read_at(std::uint64_t offset, std::size_t count) const;

 private:
  ReadableFile(Path path, int descriptor, std::uint64_t size);

  Path path_;
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};

/// What a whole-file read takes at most, by what the file holds: near what a sane file of its kind holds, so
/// that a file whose size says 0 (as in /proc) or that grows while it is read is refused at the bound rather
/// than read to its end.
/// A settings or credentials file, ours or a tool's, a prompt, a note: the default.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{8} << 20;
/// A file a tool keeps growing with its use (Claude Code's `~/.claude.json`) or ships whole (a tool's bundled
/// script).
inline constexpr std::size_t kLargeToolFileLimit = std::size_t{64} << 20;
/// Data the person moves whole: an SQL export, a skill's files, a tool's session log being rewritten.
inline constexpr std::size_t kDataFileLimit = std::size_t{512} << 20;

/// Reads a whole regular file; one larger than `max_bytes`, or growing past it while read, is refused.
Result<std::string> read_file(const Path& path, std::size_t max_bytes = kSettingsFileLimit);
/// Refuses bytes that are not UTF-8.
Result<std::string> read_text_file(const Path& path, std::size_t max_bytes = kSettingsFileLimit);
/// Nothing when there is no such file; any other failure is an error.
Result<std::optional<std::string>> read_text_file_if_exists(const Path& path,
                                                            std::size_t max_bytes = kSettingsFileLimit);

enum class FileAccess {
  KeepExisting,  ///< A replaced file keeps its mode; a new one is for the owner only.
  OwnerOnly,
};

/// Replaces the file, durably, creating its folder first: by one rename, or under a laid-over plan as
/// `platform/linux/laid_over_write.cpp` says, where a file system that cannot exchange two names changes how.
/// A symbolic link is written through, unless the link guard refuses it. Outside any `WritePlan`
/// (`platform/write_plan.h`) the file takes the bytes as given; under a laid-over plan that read the file
/// they are laid over what it holds then, and a write it cannot lay or that keeps meeting changes fails;
/// under a held plan the write is held, not made. `delete_file` is held under a held plan too; `rename_file`
/// is made at once under any plan. Both are refused where the plan may not touch the file; after a deletion
/// the plan knows the file as absent, after a rename it forgets what it knew of both names.
Result<> write_file_atomically(const Path& target, std::string_view bytes,
                               FileAccess access = FileAccess::KeepExisting);
/// Asked before each replacement whose target (absolute, as named) reaches another file (`reached`) through
/// a link of its own or of one of its folders; an error refuses the write. `app/` plugs in the check that
/// one tool's file is not another tool's. An empty function removes it.
void set_link_guard(std::function<Result<>(const Path& target, const Path& reached)> guard);

/// Succeeds when there is no such file.
Result<> delete_file(const Path& path);
Result<> rename_file(const Path& from, const Path& to);
/// Replaces `destination`. The copy is for the owner only.
Result<> copy_file_with_context(const Path& source, const Path& destination);

/// "<file>.damaged-<local time>", or with "-2", "-3" … after it while a copy of that name is there.
Path free_damaged_copy_name(const Path& file);
/// Copies a file that cannot be read to a free damaged-copy name beside it, owner-only: two copies of the
/// same second keep both. Gives the copy's path.
Result<Path> keep_damaged_copy(const Path& file);

/// The state of one file at a moment.
struct FileSnapshot {
  Path path;
  std::optional<std::string> content;  ///< Nothing when the file did not exist.

  bool operator==(const FileSnapshot&) const = default;
};

Result<FileSnapshot> capture_file_snapshot(Path path);
Result<> restore_file_snapshot(const FileSnapshot& snapshot);

/// Asked before each replacement and deletion; an error it answers makes that operation fail. Tests use it to
/// fail each write in turn. An empty function removes it.
void set_file_fault_hook(std::function<std::error_code(const Path& target)> hook);
/// Asks the file fault hook about a write to `target`: the error it answers, or none.
std::error_code injected_file_fault(const Path& target);
/// Asked before each statement that would write a database, with its text; true refuses it as a full disk
/// would. Tests use it to refuse each statement in turn. An empty function removes it.
void set_statement_fault_hook(std::function<bool(std::string_view statement)> hook);
/// Asks the statement fault hook about a statement.
bool injected_statement_fault(std::string_view statement);
/// Whether a statement fault hook is set, so that a caller forms the statement's text only for it.
bool statement_fault_hook_set();

/// The steps by which a change reaches the disk.
enum class WriteStep { Write, Fsync, Rename, Unlink, Commit };

/// Told of each step of every change this program makes on disk, just before it: the write of a temporary
/// file, its fsync, the rename that puts it in place, the fsync of its folder, an unlink, and each commit of
/// the database. The kill tests end the process at one of them. An empty function removes it.
void set_write_step_hook(std::function<void(WriteStep step, const Path& target)> hook);
/// Tells the hook of a step, if one is set.
void reach_write_step(WriteStep step, const Path& target);

}  // namespace quilvane
