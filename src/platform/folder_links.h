// Folder links, temporary folders and mode-keeping copies, for the services that place whole folders
// (skills).
#pragma once

#include <optional>

#include "base/result.h"

namespace quilvane {

/// The entry itself is a symbolic link (it is not followed); false when nothing can be read.
bool is_link(const Path& path);
/// Something stands at the path: an entry, or a link even when it is broken.
bool entry_exists(const Path& path);
/// A symbolic link at `link` to the folder `target`.
Result<> create_folder_link(const Path& target, const Path& link);
/// The link's own target text.
Result<Path> read_link(const Path& link);
/// A link is removed as a link, a folder with its tree, anything else as a file; nothing there is success.
Result<> remove_tree_or_link(const Path& path);
/// Copies one file's bytes into a new file, keeping its execute bits and never its setuid or setgid bits.
Result<> copy_file_keeping_mode(const Path& source, const Path& destination);
/// The entry's device and inode, links followed; for walks that must visit a folder once.
std::optional<std::pair<unsigned long, unsigned long>> file_identity(const Path& path);

/// A fresh folder in the system's temporary directory (`mkdtemp`), removed with its content when the owner
/// lets go of it.
class TempFolder {
 public:
  static Result<TempFolder> create(std::string_view prefix = ".tmp");
  /// A fresh folder inside `parent`.
  static Result<TempFolder> create_in(const Path& parent, std::string_view prefix);
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const Path& path() const { return path_; }
  /// Empties the folder again.
  Result<> clear();
  /// The folder is no longer removed (it was renamed away).
  void release() { path_.clear(); }

 private:
  explicit TempFolder(Path path) : path_(std::move(path)) {}
  Path path_;
};

}  // namespace quilvane
