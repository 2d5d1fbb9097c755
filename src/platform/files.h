// Reading files, and what every file function shares: the bounds of a read, a replaced file's access, the
// hooks the tests use. Every error names the file, and no reader ever sees a half-written one.
//
// The writers are elsewhere, by whose file is written. A tool's file, or any file another program may write,
// is written through the `Files` handle of the work's plan (`platform/write_plan.h`), which lays the write
// over the file as it is; the program's own files, which nothing else writes, by `own_files::`
// (`platform/own_files.h`), which `live/` and `tools/` may not include.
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

/// Asked before each replacement whose target (absolute, as named) reaches another file (`reached`) through
/// a link of its own or of one of its folders; an error refuses the write. `app/` plugs in the check that
/// one tool's file is not another tool's. An empty function removes it.
void set_link_guard(std::function<Result<>(const Path& target, const Path& reached)> guard);

/// "<file>.damaged-<local time>", or with "-2", "-3" … after it while a copy of that name is there.
Path free_damaged_copy_name(const Path& file);

/// The state of one file at a moment.
struct FileSnapshot {
  Path path;
  std::optional<std::string> content;  ///< Nothing when the file did not exist.

  bool operator==(const FileSnapshot&) const = default;
};

/// Under no plan: taken to be put back, not read to be judged.
Result<FileSnapshot> capture_file_snapshot(Path path);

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
