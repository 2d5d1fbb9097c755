/*
 * Handles symbolic links, removal, file copies and temporary folders through POSIX calls and
 * std::filesystem, turning failures into AppError results that name the path concerned. Creating a
 * link, removing a path and copying a file each ask for an injected fault and announce a write
 * step before they change anything on disk. Removal looks at the entry itself and not at what a
 * link leads to, and TempFolder relies on it to empty, replace and destroy its folder. A
 * TempFolder owns the folder at its path, and an empty path means it owns nothing.
 */
#include "platform/folder_links.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/temporary_files.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run before any other call that may overwrite it; the copy below saves
// its result before closing descriptors.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

bool is_link(const Path& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// lstat does not follow the last link, so a link whose target is gone still counts as an entry.
bool entry_exists(const Path& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0;
}

Result<> create_folder_link(const Path& target, const Path& link) {
  if (const std::error_code fault = injected_file_fault(link)) return fail(AppError::io(link, fault));
  reach_write_step(WriteStep::Write, link);
  // symlink fails with EEXIST where the name is taken, so nothing is replaced; the target need not
  // exist.
  if (symlink(target.c_str(), link.c_str()) != 0) return fail(AppError::io(link, last_error()));
  return {};
}

Result<Path> read_link(const Path& link) {
  std::error_code error;
  Path target = fs::read_symlink(link, error);
  if (error) return fail(AppError::io(link, error));
  return target;
}

Result<> remove_tree_or_link(const Path& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) != 0) {
    // An entry already gone, or a parent that is no folder, counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(AppError::io(path, last_error()));
  }
  if (const std::error_code fault = injected_file_fault(path)) return fail(AppError::io(path, fault));
  reach_write_step(WriteStep::Unlink, path);
  // A link to a folder is not S_ISDIR under lstat, so only the link goes and its target stays.
  if (!S_ISDIR(info.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(AppError::io(path, last_error()));
    return {};
  }
  // remove_all never follows links inside the tree.
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fail(AppError::io(path, error));
  return {};
}

Result<> copy_file_keeping_mode(const Path& source, const Path& destination) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(AppError::io(source, last_error()));
  struct stat info{};
  if (fstat(in, &info) != 0) {
    const auto error = last_error();
    close(in);
    return fail(AppError::io(source, error));
  }
  // Read and write for the owner, the execute bits as they were; setuid, setgid and sticky never.
  const mode_t mode = (info.st_mode & 0777) | S_IRUSR | S_IWUSR;
  // Asked before the open below, whose O_TRUNC would already have emptied an existing destination.
  if (const std::error_code fault = injected_file_fault(destination)) {
    close(in);
    return fail(AppError::io(destination, fault));
  }
  reach_write_step(WriteStep::Write, destination);
  const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const auto error = last_error();
    close(in);
    return fail(AppError::io(destination, error));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      close(in);
      close(out);
      return fail(AppError::io(source, error));
    }
    // write may take fewer bytes than asked: of 65536 read, a first put of 40000 leaves 25536 to
    // write from offset 40000.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = write(out, buffer + written, static_cast<size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        const auto error = last_error();
        close(in);
        close(out);
        return fail(AppError::io(destination, error));
      }
      written += put;
    }
  }
  close(in);
  // open applies the umask to a new file and ignores the mode for an existing one. A 0555 source
  // gives mode 0755, which a umask of 077 would cut to 0700 without this call.
  fchmod(out, mode);
  // close can report a write error that was delayed until now.
  if (close(out) != 0) return fail(AppError::io(destination, last_error()));
  return {};
}

std::optional<std::pair<unsigned long, unsigned long>> file_identity(const Path& path) {
  struct stat info{};
  // stat follows links, so a link and its target share one identity; inode numbers are unique only
  // within a device, hence the pair.
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair<unsigned long, unsigned long>(info.st_dev, info.st_ino);
}

Result<TempFolder> TempFolder::create(std::string_view prefix) {
  std::error_code error;
  Path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  return create_in(base, prefix);
}

Result<TempFolder> TempFolder::create_in(const Path& parent, std::string_view prefix) {
  TRY(note_temporary_place(parent));
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) return fail(AppError::io(pattern, last_error()));
  return TempFolder(Path(pattern));
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_tree_or_link(path_);
    path_ = std::move(other.path_);
    // A moved-from path has no promised value; left non-empty, it would let the other object's
    // destructor delete the folder now owned here.
    other.path_.clear();
  }
  return *this;
}

// A destructor has no one to tell: a folder made beside its place that stays is removed by the next start,
// one in the system's temporary folder goes with it.
TempFolder::~TempFolder() {
  if (!path_.empty()) (void)remove_tree_or_link(path_);
}

Result<> TempFolder::clear() {
  std::error_code error;
  for (fs::directory_iterator entry(path_, error); !error && entry != fs::end(entry);
       entry.increment(error)) {
    TRY(remove_tree_or_link(entry->path()));
  }
  // The loop also ends when opening or advancing the iterator fails, so the error is told apart
  // from a normal end here.
  if (error) return fail(AppError::io(path_, error));
  return {};
}

}  // namespace quilvane
