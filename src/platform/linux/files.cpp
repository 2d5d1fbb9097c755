#include "platform/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "platform/file_readings.h"
#include "platform/linux/file_descriptor.h"
#include "platform/temporary_files.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

std::mutex fault_hook_mutex;
std::function<std::error_code(const Path&)> fault_hook;

std::mutex link_guard_mutex;
std::function<Result<>(const Path&, const Path&)> link_guard;

std::atomic<bool> has_statement_hook = false;
std::mutex statement_hook_mutex;
std::function<bool(std::string_view)> statement_hook;

std::atomic<bool> has_step_hook = false;
std::mutex step_hook_mutex;
std::function<void(WriteStep, const Path&)> step_hook;

std::mutex change_layer_mutex;
LayerKnows layer_knows;
ChangeLayer change_layer;

/// The thread's command: what it read of each file and wrote since (see `FileReadings`), and the files it
/// could not read for their size, with that size, which it never writes over.
struct Readings {
  int depth = 0;
  std::map<Path, std::optional<std::string>> known;
  std::map<Path, std::uint64_t> too_large;
};
thread_local Readings readings;
thread_local StagedWrites* staging = nullptr;

std::error_code injected_fault(const Path& target) {
  std::unique_lock lock(fault_hook_mutex);
  const auto hook = fault_hook;
  lock.unlock();
  return hook ? hook(target) : std::error_code();
}

/// The guard's word on a write to `path` that reaches another file than the one it names, through a link of
/// its own or of one of its folders.
Result<> check_link_guard(const Path& path) {
  std::unique_lock lock(link_guard_mutex);
  const auto guard = link_guard;
  lock.unlock();
  if (!guard) return {};
  std::error_code error;
  const Path named = fs::absolute(path, error).lexically_normal();
  if (error) return {};
  const Path reached = fs::weakly_canonical(named, error);
  if (error || reached == named) return {};
  return guard(named, reached);
}

/// The file that writing to `path` reaches; it need not exist.
Result<Path> follow_links(Path path) {
  constexpr int kMaxLinks = 40;
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    std::error_code not_a_link;
    const Path next = fs::read_symlink(path, not_a_link);
    if (not_a_link) return path;
    path = path.parent_path() / next;
  }
  return fail(AppError::io(path, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

/// The name a reading or a held write of `path` is kept under: the file it reaches, absolute.
Path reading_key(const Path& path) {
  const Path followed = follow_links(path).value_or(path);
  std::error_code error;
  const Path absolute = fs::absolute(followed, error);
  return (error ? followed : absolute).lexically_normal();
}

/// The command's reading of the file; none when there is no command or it has none.
std::optional<std::optional<std::string>> known_reading(const Path& key) {
  if (readings.depth == 0) return std::nullopt;
  const auto found = readings.known.find(key);
  if (found == readings.known.end()) return std::nullopt;
  return found->second;
}

/// Whether the readings of the thread's command keep the file.
bool remembers(const Path& key) {
  if (readings.depth == 0) return false;
  std::unique_lock lock(change_layer_mutex);
  const LayerKnows knows = layer_knows;
  lock.unlock();
  return knows && knows(key);
}

void remember_written(const Path& key, std::optional<std::string> bytes) {
  if (remembers(key)) readings.known[key] = std::move(bytes);
}

struct TemporaryFile {
  Path path;
  FileDescriptor descriptor;
};

/// What tells a temporary of this process apart from its others: "<time>.<counter>".
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter = 0;
  const std::chrono::nanoseconds time = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}.{}", time.count(), counter++);
}

Result<TemporaryFile> create_temporary_beside(const Path& target) {
  constexpr int kMaxTries = 16;
  for (int tries = 1;; ++tries) {
    Path path = temporary_name(TemporaryKind::ReplacedFile, target.native(), unique_suffix());
    FileDescriptor descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
    if (descriptor) return TemporaryFile{std::move(path), std::move(descriptor)};
    if (errno != EEXIST || tries == kMaxTries) return fail(AppError::io(path, last_os_error()));
  }
}

/// The owner and mode of the file being replaced, if there is one.
std::optional<struct stat> access_of(const Path& file) {
  struct stat status{};
  if (stat(file.c_str(), &status) != 0) return std::nullopt;
  return status;
}

void copy_access(const struct stat& from, const FileDescriptor& to) {
  std::ignore = fchown(to.get(), from.st_uid, from.st_gid);
  fchmod(to.get(), from.st_mode & ALLPERMS);
}

std::error_code replace(const Path& temporary, const Path& target) {
  if (const std::error_code fault = injected_fault(target)) return fault;
  // A rename would go through, but a file that its owner made read-only is not ours to change.
  if (access(target.c_str(), W_OK) != 0 && errno == EACCES) return last_os_error();
  reach_write_step(WriteStep::Rename, target);
  return rename(temporary.c_str(), target.c_str()) == 0 ? std::error_code() : last_os_error();
}

void sync_folder(const Path& folder) {
  reach_write_step(WriteStep::Fsync, folder);
  const FileDescriptor descriptor(
      open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (descriptor) fsync(descriptor.get());
}

/// A file refused for its size: named with the size, so that the person knows which one and by how much.
AppError too_large_error(const Path& file, std::uint64_t size) {
  return AppError::io_context(fmt::format("{} 有 {} 字节，超出读取上限，未读取也未改动", file, size),
                              std::make_error_code(std::errc::file_too_large))
      .told_as(Told::FileTooLarge, {path_text(file), fmt::format("{}", size)});
}

/// A write or a removal of a file the thread's command could not read for its size is refused: what the
/// command would put there was made without what the file holds. So is one of a file whose keys the change
/// layer tells, larger than a settings file is read to, that the command did not read at all.
Result<> refuse_unread(const Path& key, const Path& named) {
  if (readings.depth == 0) return {};
  if (const auto found = readings.too_large.find(key); found != readings.too_large.end())
    return fail(too_large_error(named, found->second));
  if (readings.known.contains(key) || !remembers(key)) return {};
  struct stat status{};
  if (::stat(key.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (static_cast<std::uint64_t>(status.st_size) <= kSettingsFileLimit) return {};
  return fail(too_large_error(named, static_cast<std::uint64_t>(status.st_size)));
}

bool is_missing(const AppError& error) {
  return error.os_error() == std::errc::no_such_file_or_directory ||
         error.os_error() == std::errc::not_a_directory;
}

Result<std::optional<std::string>> unless_missing(Result<std::string> content) {
  if (!content && is_missing(content.error())) return std::nullopt;
  return TRY(std::move(content));
}

}  // namespace

/// The held writes of the thread's `StagedWrites`.
struct StagedAccess {
  static StagedWrites::Write* find(const Path& key) {
    for (StagedWrites::Write& write : staging->held_)
      if (write.path == key) return &write;
    return nullptr;
  }
  static void hold(Path key, std::optional<std::string> bytes, FileAccess access) {
    if (StagedWrites::Write* held = find(key)) {
      held->bytes = std::move(bytes);
      held->access = access;
      return;
    }
    staging->held_.push_back({std::move(key), std::move(bytes), access});
  }
};

void set_change_layer(LayerKnows knows, ChangeLayer layer) {
  const std::lock_guard lock(change_layer_mutex);
  layer_knows = std::move(knows);
  change_layer = std::move(layer);
}

FileReadings::FileReadings() : outermost_(readings.depth++ == 0) {}

FileReadings::~FileReadings() {
  --readings.depth;
  if (outermost_) {
    readings.known.clear();
    readings.too_large.clear();
  }
}

std::optional<std::optional<std::string>> file_reading(const Path& file) {
  return known_reading(reading_key(file));
}

void note_file_written(const Path& file, const std::optional<std::string>& bytes) {
  remember_written(reading_key(file), bytes);
}

StagedWrites::StagedWrites() : outer_(staging) { staging = this; }

StagedWrites::~StagedWrites() {
  if (!released_) staging = outer_;
}

std::vector<StagedWrites::Write> StagedWrites::release() {
  if (!released_) staging = outer_;
  released_ = true;
  return std::move(held_);
}

Result<> make_staged_write(const StagedWrites::Write& write) {
  return write.bytes ? write_file_atomically(write.path, *write.bytes, write.access)
                     : delete_file(write.path);
}

void set_file_fault_hook(std::function<std::error_code(const Path&)> hook) {
  const std::lock_guard lock(fault_hook_mutex);
  fault_hook = std::move(hook);
}

std::error_code injected_file_fault(const Path& target) { return injected_fault(target); }

void set_link_guard(std::function<Result<>(const Path& target, const Path& reached)> guard) {
  const std::lock_guard lock(link_guard_mutex);
  link_guard = std::move(guard);
}

void set_statement_fault_hook(std::function<bool(std::string_view)> hook) {
  const std::lock_guard lock(statement_hook_mutex);
  has_statement_hook.store(static_cast<bool>(hook));
  statement_hook = std::move(hook);
}

bool statement_fault_hook_set() { return has_statement_hook.load(std::memory_order_relaxed); }

bool injected_statement_fault(std::string_view statement) {
  if (!has_statement_hook.load(std::memory_order_relaxed)) return false;
  std::unique_lock lock(statement_hook_mutex);
  const auto hook = statement_hook;
  lock.unlock();
  return hook && hook(statement);
}

void set_write_step_hook(std::function<void(WriteStep, const Path&)> hook) {
  const std::lock_guard lock(step_hook_mutex);
  has_step_hook.store(static_cast<bool>(hook));
  step_hook = std::move(hook);
}

void reach_write_step(WriteStep step, const Path& target) {
  if (!has_step_hook.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(step_hook_mutex);
  const auto hook = step_hook;
  lock.unlock();
  if (hook) hook(step, target);
}

bool path_exists(const Path& path) {
  if (staging) {
    if (const StagedWrites::Write* held = StagedAccess::find(reading_key(path)))
      return held->bytes.has_value();
  }
  std::error_code ignored;
  return fs::exists(path, ignored);
}

bool is_folder(const Path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool is_file(const Path& path) {
  if (staging) {
    if (const StagedWrites::Write* held = StagedAccess::find(reading_key(path)))
      return held->bytes.has_value();
  }
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

Result<> create_folders(const Path& folder) {
  Path reached;
  for (const Path& component : folder) {
    reached /= component;
    if (is_folder(reached) || mkdir(reached.c_str(), S_IRWXU) == 0) continue;
    const std::error_code error = last_os_error();
    if (is_folder(reached)) continue;
    // Something that is no folder stands in the way: that is the cause, not that a name exists.
    if (error == std::errc::file_exists) {
      return fail(AppError::io(reached, std::make_error_code(std::errc::not_a_directory)));
    }
    return fail(AppError::io(folder, error));
  }
  return {};
}

Result<bool> make_folder_private(const Path& folder) {
  struct stat status{};
  if (::stat(folder.c_str(), &status) != 0) return fail(AppError::io(folder, last_os_error()));
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return false;
  if (::chmod(folder.c_str(), status.st_mode & S_IRWXU) != 0)
    return fail(AppError::io(folder, last_os_error()));
  return true;
}

Result<> create_private_file(const Path& file) {
  const FileDescriptor created(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
  if (!created) return fail(AppError::io(file, last_os_error()));
  if (::fchmod(created.get(), kOwnerOnly) != 0) return fail(AppError::io(file, last_os_error()));
  return {};
}

Result<std::vector<Path>> list_folder(const Path& folder) {
  std::vector<Path> entries;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::end(entry);
       entry.increment(error)) {
    entries.push_back(entry->path());
  }
  if (error) return fail(AppError::io(folder, error));
  std::ranges::sort(entries);
  return entries;
}

ReadableFile::ReadableFile(Path path, int descriptor, std::uint64_t size)
    : path_(std::move(path)), descriptor_(descriptor), size_(size) {}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close(descriptor_);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (descriptor_ >= 0) close(descriptor_);
}

Result<ReadableFile> ReadableFile::open(const Path& path, Links links) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer that may never come.
  FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                                     (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!descriptor) return fail(AppError::io(path, last_os_error()));
  struct stat status{};
  if (fstat(descriptor.get(), &status) != 0) return fail(AppError::io(path, last_os_error()));
  if (S_ISDIR(status.st_mode))
    return fail(AppError::io(path, std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(status.st_mode))
    return fail(AppError::io(path, std::make_error_code(std::errc::not_supported)));
  const int flags = fcntl(descriptor.get(), F_GETFL);
  if (flags >= 0) fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK);
  return ReadableFile(path, descriptor.release(), static_cast<std::uint64_t>(status.st_size));
}

Result<std::string> ReadableFile::read_at(std::uint64_t offset, std::size_t count) const {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got =
        pread(descriptor_, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(AppError::io(path_, last_os_error()));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

namespace {

Result<std::string> read_whole(const Path& path, std::size_t max_bytes) {
  const ReadableFile file = TRY(ReadableFile::open(path));
  if (file.size() > max_bytes) return fail(too_large_error(path, file.size()));
  std::string content;
  content.reserve(static_cast<std::size_t>(file.size()));
  char buffer[32768];
  // Read to the end, not to the size seen at opening: the file may still be growing. The bound holds all the
  // same.
  while (const ssize_t count = read(file.descriptor(), buffer, sizeof buffer)) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(AppError::io(path, last_os_error()));
    if (content.size() + static_cast<std::size_t>(count) > max_bytes)
      return fail(too_large_error(path, content.size() + static_cast<std::size_t>(count)));
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace

namespace {

/// A read of the whole file, the command's reading of it where `reading` (see `FileReadings`).
Result<std::string> read_whole_file(const Path& path, std::size_t max_bytes, bool reading) {
  if (staging) {
    if (const StagedWrites::Write* held = StagedAccess::find(reading_key(path))) {
      if (!held->bytes)
        return fail(AppError::io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
      if (held->bytes->size() > max_bytes)
        return fail(AppError::io(path, std::make_error_code(std::errc::file_too_large)));
      return *held->bytes;
    }
  }
  Result<std::string> content = read_whole(path, max_bytes);
  if (reading && readings.depth > 0) {
    const Path key = reading_key(path);
    // Whatever the command read of it before, with a larger bound, a reader of it could not read it whole.
    if (!content && content.error().os_error() == std::errc::file_too_large) {
      struct stat status{};
      const std::uint64_t size =
          ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : max_bytes + 1;
      readings.too_large[key] = std::max<std::uint64_t>(size, max_bytes + 1);
    }
    if (!readings.known.contains(key) && remembers(key)) {
      if (content && content->size() <= kLargeToolFileLimit) {
        readings.known.emplace(key, *content);
      } else if (!content && is_missing(content.error())) {
        readings.known.emplace(key, std::nullopt);
      }
    }
  }
  return content;
}

}  // namespace

Result<std::string> read_file(const Path& path, std::size_t max_bytes) {
  return read_whole_file(path, max_bytes, true);
}

Result<std::string> read_text_file(const Path& path, std::size_t max_bytes) {
  std::string text = TRY(read_file(path, max_bytes));
  if (!is_valid_utf8(text))
    return fail(AppError::io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

Result<std::optional<std::string>> read_text_file_if_exists(const Path& path, std::size_t max_bytes) {
  return unless_missing(read_text_file(path, max_bytes));
}

namespace {

Result<std::string> lay_over(const Path& target, const std::optional<std::string>& read,
                             std::string_view written, const std::optional<std::string>& now) {
  std::unique_lock lock(change_layer_mutex);
  const ChangeLayer layer = change_layer;
  lock.unlock();
  if (layer) return layer(target, read, written, now);
  return fail(AppError::io_context(fmt::format("{} 在写入期间已被改动，未写入", target),
                                   std::make_error_code(std::errc::resource_unavailable_try_again))
                  .told_as(Told::FileChangedOutside, {path_text(target)}));
}

/// What a file holds now, without counting as the command's reading of it.
Result<std::optional<std::string>> current_content(const Path& file) {
  return unless_missing(read_whole(file, kLargeToolFileLimit));
}

/// Says once in the log that a file system of the files written cannot exchange two names in one step.
void tell_no_exchange(const Path& target) {
  static std::atomic<bool> told = false;
  if (told.exchange(true)) return;
  log::warn(
      "{} 所在的文件系统不支持原子交换 (RENAME_EXCHANGE)：替换文件时先把原文件移到一旁，"
      "再以硬链接放入新文件，把其他程序在此期间的写入叠加回去；"
      "不支持硬链接时改为改名前再看一次、改名后再读一次",
      target.parent_path());
}

/// Whether the file system that holds `file`, one of ours, makes hard links: asked by giving the file a
/// second name, of the same kind, and taking it away.
bool makes_hard_links(const Path& file) {
  const Path second = temporary_name(TemporaryKind::ReplacedFile, file.native(), unique_suffix());
  if (link(file.c_str(), second.c_str()) != 0) return false;
  unlink(second.c_str());
  return true;
}

/// What stands at a name, as `lstat` sees it.
enum class Entry { Missing, File, Link, Other };

Entry entry_at(const Path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return Entry::Missing;
  if (S_ISREG(status.st_mode)) return Entry::File;
  return S_ISLNK(status.st_mode) ? Entry::Link : Entry::Other;
}

/// Whether two looks at a name saw the same file as it was: a rename over it makes another inode, a write
/// in place another size or modification time, a change of its mode (`changed`) another change time, which
/// a rename of the file changes too.
bool same_file(const struct stat& one, const struct stat& other, bool changed = false) {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
         same(one.st_mtim, other.st_mtim) && (!changed || same(one.st_ctim, other.st_ctim));
}

/// Whether the file at `path` is one its owner made read-only: not ours to change.
bool made_read_only(const Path& path) { return access(path.c_str(), W_OK) != 0 && errno == EACCES; }

AppError replace_failed(const Path& temporary, const Path& target, std::error_code error) {
  return AppError::io_context(fmt::format("原子替换失败: {} -> {}", temporary, target), error)
      .told_as(Told::Io, {path_text(target)});
}

/// What one round of a laid-over write did.
enum class Round {
  Done,       ///< the write is in place
  LookAgain,  ///< another program wrote the file meanwhile: the next round lays the change over it
  Retarget,   ///< a link took the file's place meanwhile: the write goes where it leads
};

/// Puts what was set aside back under its name, where that is still missing; where a write of another
/// program took the name meanwhile, that write is newer than what was set aside, which goes.
void put_back_aside(const Path& aside, const Path& target) {
  if (link(aside.c_str(), target.c_str()) == 0 || errno == EEXIST) {
    unlink(aside.c_str());
    return;
  }
  // No hard links (a folder, a file system without them): renamed back.
  rename(aside.c_str(), target.c_str());
}

/// The replacement where the file system cannot exchange two names but makes hard links. The file goes aside
/// in one step, so that whatever stands there last is held, a write of another program made after the last
/// look included, and only the file looked at is replaced: ours takes the name by a link, which refuses where
/// another program put a file there meanwhile. The name is missing only between the two steps; a kill there
/// leaves the aside, which the start puts back. Once ours is in place, `aside` holds what ours replaced,
/// which the caller removes.
Result<Round> set_aside_and_link(const Path& target, const Path& temporary, const struct stat& seen,
                                 Path& aside) {
  aside = temporary_name(TemporaryKind::SetAside, target.native(), unique_suffix());
  if (rename(target.c_str(), aside.c_str()) != 0) {
    const std::error_code error = last_os_error();
    aside.clear();
    if (error == std::errc::no_such_file_or_directory) return Round::LookAgain;
    return fail(replace_failed(temporary, target, error));
  }
  // Whatever goes back is no longer ours to remove.
  Rollback given_back([&] { aside.clear(); });
  struct stat displaced{};
  if (::lstat(aside.c_str(), &displaced) != 0)
    return fail(replace_failed(temporary, target, last_os_error()));
  if (!S_ISREG(displaced.st_mode)) {
    // A link put in the file's place after the last look goes back, and the write follows it; a folder or
    // anything else but a file goes back too, and is not written over.
    put_back_aside(aside, target);
    if (S_ISLNK(displaced.st_mode)) return Round::Retarget;
    return fail(replace_failed(temporary, target, std::make_error_code(std::errc::is_a_directory)));
  }
  if (!same_file(displaced, seen)) {
    // Another program's write, made after the last look: it goes back, and the next round lays the change
    // over it.
    put_back_aside(aside, target);
    return Round::LookAgain;
  }
  if (made_read_only(aside)) {
    const std::error_code error = last_os_error();
    put_back_aside(aside, target);
    return fail(replace_failed(temporary, target, error));
  }
  reach_write_step(WriteStep::Rename, target);
  if (link(temporary.c_str(), target.c_str()) != 0) {
    const std::error_code error = last_os_error();
    put_back_aside(aside, target);
    // A file another program put in the name while it was missing is laid over in the next round.
    if (error == std::errc::file_exists) return Round::LookAgain;
    return fail(replace_failed(temporary, target, error));
  }
  given_back.commit();
  return Round::Done;
}

/// The write of a file the command knows (`expected`: what it read or last wrote there): where the file
/// changed since, the command's change is laid over what it holds. The temporary file takes the target's
/// place by an exchange, so that a write of another program that slipped in after the last look is found in
/// what was replaced: it is put back, and laid over in the next round. Where the file system cannot
/// exchange, the file is set aside and ours linked in its place (`set_aside_and_link`), to the same end;
/// where it makes no hard links either, the last look is taken just before a plain rename and the file is
/// read again after it: a write of another program found either way is laid over in the next round.
Result<> replace_laid_over(const Path& named, const Path& key, std::optional<std::string> expected,
                           std::string intended, FileAccess access) {
  constexpr int kRounds = 8;
  Path target = TRY(follow_links(named));
  for (int round = 0; round < kRounds; ++round) {
    // The file as it is looked at: what identifies it first, so that a file replaced meanwhile is never
    // taken for the one read.
    std::optional<struct stat> seen;
    if (struct stat status{}; ::lstat(target.c_str(), &status) == 0) seen = status;
    std::optional<std::string> now = TRY(current_content(target));
    if (now != expected) {
      intended = TRY(lay_over(target, expected, intended, now));
      expected = std::move(now);
    }
    const TemporaryFile temporary = TRY(create_temporary_beside(target));
    Rollback remove_temporary([&] { unlink(temporary.path.c_str()); });
    // What ours replaced, once it is in place: at the temporary's name after an exchange, or set aside.
    Path replaced_at;
    Path aside;
    const Rollback remove_aside([&] {
      if (!aside.empty()) unlink(aside.c_str());
    });
    reach_write_step(WriteStep::Write, target);
    if (!write_all(temporary.descriptor.get(), intended))
      return fail(AppError::io(temporary.path, last_os_error()));
    reach_write_step(WriteStep::Fsync, target);
    if (fsync(temporary.descriptor.get()) != 0) return fail(AppError::io(temporary.path, last_os_error()));

    const auto swapped = [&]() -> Result<Round> {
      if (const std::error_code fault = injected_fault(target))
        return fail(replace_failed(temporary.path, target, fault));
      if (made_read_only(target)) return fail(replace_failed(temporary.path, target, last_os_error()));
      // The last look, just before the exchange: a file that is not the one looked at is looked at again
      // before ours is ever in its place, where the tool that wrote it could read ours.
      if (struct stat standing{}; expected && seen && ::lstat(target.c_str(), &standing) == 0 &&
                                  S_ISREG(standing.st_mode) && !same_file(standing, *seen))
        return Round::LookAgain;
      reach_write_step(WriteStep::Rename, target);
      const unsigned mode = expected ? RENAME_EXCHANGE : RENAME_NOREPLACE;
      if (renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, target.c_str(), mode) == 0) {
        if (!expected) return Round::Done;
        const auto put_back = [&]() -> Result<> {
          reach_write_step(WriteStep::Rename, target);
          if (renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            return fail(replace_failed(temporary.path, target, last_os_error()));
          return {};
        };
        // What the exchange replaced is at the temporary's name now. A link put in the file's place
        // meanwhile goes back, and the write follows it; a folder or anything else but a file goes back too:
        // neither is written over. A file that is not the one last looked at (another program renamed its
        // write over it or wrote it since) goes back at once, before that program can read ours in its
        // place, and the next round lays the change over it.
        struct stat displaced{};
        const bool there = ::lstat(temporary.path.c_str(), &displaced) == 0;
        if (!there || !S_ISREG(displaced.st_mode)) {
          TRY(put_back());
          if (there && S_ISLNK(displaced.st_mode)) return Round::Retarget;
          return fail(
              replace_failed(temporary.path, target, std::make_error_code(std::errc::is_a_directory)));
        }
        if (seen && same_file(displaced, *seen)) {
          // A file its owner made read-only meanwhile is not written over either.
          if (made_read_only(temporary.path)) {
            const std::error_code error = last_os_error();
            TRY(put_back());
            return fail(replace_failed(temporary.path, target, error));
          }
          // It keeps the owner and mode of what it replaced.
          if (access == FileAccess::KeepExisting) copy_access(displaced, temporary.descriptor);
          replaced_at = temporary.path;
          return Round::Done;
        }
        TRY(put_back());
        std::optional<std::string> newer = current_content(temporary.path).value_or(intended);
        if (newer && *newer != intended) {
          // And yet another write in between, made over ours: what it changed in ours is laid over the one
          // that went back, so that neither of the two is lost. Where that cannot be told, the newest stays.
          const std::optional<std::string> back = TRY(current_content(target));
          auto merged = lay_over(target, intended, *newer, back);
          if (!merged) {
            if (rename(temporary.path.c_str(), target.c_str()) != 0)
              return fail(replace_failed(temporary.path, target, last_os_error()));
            return Round::LookAgain;
          }
          intended = TRY(lay_over(target, expected, intended, *merged));
          expected = back;
        }
        return Round::LookAgain;
      }
      const std::error_code error = last_os_error();
      if ((expected && error == std::errc::no_such_file_or_directory) ||
          (!expected && error == std::errc::file_exists))
        return Round::LookAgain;
      if (error != std::errc::invalid_argument && error != std::errc::function_not_supported)
        return fail(replace_failed(temporary.path, target, error));
      // A file system that cannot exchange. The last look, just before a plain rename: what stands there
      // now, and what it holds.
      tell_no_exchange(target);
      if (!expected) {
        // Made only where none appeared meanwhile.
        if (link(temporary.path.c_str(), target.c_str()) == 0) return Round::Done;
        if (errno == EEXIST) return Round::LookAgain;
      } else {
        // What the rename needs is taken first, so that nothing but the last look stands between it and
        // the rename.
        if (!seen) return Round::LookAgain;
        if (made_read_only(target)) return fail(replace_failed(temporary.path, target, last_os_error()));
        if (access == FileAccess::KeepExisting) copy_access(*seen, temporary.descriptor);
        const bool links = makes_hard_links(temporary.path);
        reach_write_step(WriteStep::Rename, target);
        struct stat standing{};
        if (::lstat(target.c_str(), &standing) != 0) return Round::LookAgain;
        if (S_ISLNK(standing.st_mode)) return Round::Retarget;
        if (!S_ISREG(standing.st_mode))
          return fail(
              replace_failed(temporary.path, target, std::make_error_code(std::errc::is_a_directory)));
        if (!same_file(standing, *seen, true)) return Round::LookAgain;
        if (links) {
          const Round round = TRY(set_aside_and_link(target, temporary.path, *seen, aside));
          if (round == Round::Done) replaced_at = aside;
          return round;
        }
        if (rename(temporary.path.c_str(), target.c_str()) != 0)
          return fail(replace_failed(temporary.path, target, last_os_error()));
        return TRY(current_content(target)) == intended ? Round::Done : Round::LookAgain;
      }
      reach_write_step(WriteStep::Rename, target);
      if (rename(temporary.path.c_str(), target.c_str()) != 0)
        return fail(replace_failed(temporary.path, target, last_os_error()));
      // Read again: a write made over ours meanwhile is laid over in the next round.
      return TRY(current_content(target)) == intended ? Round::Done : Round::LookAgain;
    }();
    switch (TRY(swapped)) {
      case Round::Done: break;
      case Round::LookAgain: continue;
      case Round::Retarget:
        TRY(check_link_guard(named));
        target = TRY(follow_links(named));
        continue;
    }
    // A write in place within the same moment as the last look leaves the file as it was seen: what ours
    // replaced is read once ours is in place, and a change found there is laid over ours.
    if (!replaced_at.empty()) {
      if (auto replaced = current_content(replaced_at); replaced && *replaced != expected) {
        std::string ours = intended;
        intended = TRY(lay_over(target, expected, **replaced, ours));
        expected = std::move(ours);
        continue;
      }
    }
    // What the exchange replaced, or the second name of a file made by a link, goes, and so does what was
    // set aside.
    remove_temporary.commit();
    if (entry_at(temporary.path) != Entry::Missing) {
      reach_write_step(WriteStep::Unlink, temporary.path);
      unlink(temporary.path.c_str());
    }
    if (!aside.empty()) {
      reach_write_step(WriteStep::Unlink, aside);
      unlink(aside.c_str());
      aside.clear();
    }
    sync_folder(target.parent_path());
    remember_written(key, std::move(intended));
    return {};
  }
  return fail(AppError::io_context(fmt::format("{} 在写入期间不断被改动，未写入", target),
                                   std::make_error_code(std::errc::resource_unavailable_try_again))
                  .told_as(Told::FileKeptChanging, {path_text(target)}));
}

}  // namespace

Result<> write_file_atomically(const Path& path, std::string_view bytes, FileAccess access) {
  if (!path.has_relative_path()) return fail(AppError::config("无效的路径"));
  if (staging) {
    if (!path.has_filename() || path.filename() == "..") return fail(AppError::config("无效的文件名"));
    // A held write is made later under the file it reaches, where no link is left to see: it is judged now.
    TRY(check_link_guard(path));
    TRY(refuse_unread(reading_key(path), path));
    StagedAccess::hold(reading_key(path), std::string(bytes), access);
    return {};
  }
  TRY(create_folders(path.parent_path()));
  if (!path.has_filename() || path.filename() == "..") return fail(AppError::config("无效的文件名"));

  TRY(check_link_guard(path));
  const Path key = reading_key(path);
  TRY(refuse_unread(key, path));
  if (auto known = known_reading(key)) {
    TRY(note_temporary_place(TRY(follow_links(path)).parent_path()));
    return replace_laid_over(path, key, std::move(*known), std::string(bytes), access);
  }
  // A link put in the file's place while it is written is followed anew, a few times at most.
  constexpr int kRetargets = 4;
  for (int retarget = 0;; ++retarget) {
    const Path target = TRY(follow_links(path));
    TRY(note_temporary_place(target.parent_path()));
    const TemporaryFile temporary = TRY(create_temporary_beside(target));
    Rollback remove_temporary([&] { unlink(temporary.path.c_str()); });
    // The temporary file stays owner-only for as long as it has a name of its own: a kill leaves no copy
    // of a key readable by others. It takes the replaced file's owner and mode once it has taken its place.
    reach_write_step(WriteStep::Write, target);
    if (!write_all(temporary.descriptor.get(), bytes))
      return fail(AppError::io(temporary.path, last_os_error()));
    reach_write_step(WriteStep::Fsync, target);
    if (fsync(temporary.descriptor.get()) != 0) return fail(AppError::io(temporary.path, last_os_error()));
    if (entry_at(target) == Entry::Link && retarget < kRetargets) continue;
    // The owner and mode as they are just before the rename, a file made read-only meanwhile included.
    const std::optional<struct stat> kept =
        access == FileAccess::KeepExisting ? access_of(target) : std::nullopt;
    if (const std::error_code error = replace(temporary.path, target))
      return fail(replace_failed(temporary.path, target, error));
    remove_temporary.commit();
    if (kept) copy_access(*kept, temporary.descriptor);
    sync_folder(target.parent_path());
    remember_written(key, std::string(bytes));
    return {};
  }
}

Result<> delete_file(const Path& path) {
  TRY(refuse_unread(reading_key(path), path));
  if (staging) {
    if (path_exists(path)) StagedAccess::hold(reading_key(path), std::nullopt, FileAccess::KeepExisting);
    return {};
  }
  remember_written(reading_key(path), std::nullopt);
  if (!path_exists(path)) return {};
  if (const std::error_code fault = injected_fault(path)) return fail(AppError::io(path, fault));
  reach_write_step(WriteStep::Unlink, path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(AppError::io(path, last_os_error()));
  return {};
}

Result<> rename_file(const Path& from, const Path& to) {
  if (const std::error_code fault = injected_fault(to)) return fail(AppError::io(from, fault));
  TRY(refuse_unread(reading_key(from), from));
  TRY(refuse_unread(reading_key(to), to));
  if (readings.depth > 0) {
    readings.known.erase(reading_key(from));
    readings.known.erase(reading_key(to));
  }
  reach_write_step(WriteStep::Rename, to);
  if (rename(from.c_str(), to.c_str()) != 0) return fail(AppError::io(from, last_os_error()));
  return {};
}

Result<> copy_file_with_context(const Path& source, const Path& destination) {
  const auto copy = [&]() -> Result<> {
    return write_file_atomically(destination, TRY(read_file(source, kDataFileLimit)), FileAccess::OwnerOnly);
  };
  return map_error(copy(), [&](const AppError& error) {
    return told_as_cause(
        AppError::io_context(fmt::format("复制文件失败 ({} -> {})", source, destination), error.os_error()),
        error);
  });
}

Path free_damaged_copy_name(const Path& file) {
  const std::string base =
      fmt::format("{}.damaged-{}", file.native(), format_local_time(now(), "%Y%m%d_%H%M%S"));
  Path name = base;
  for (int taken = 2; path_exists(name) || fs::is_symlink(name); ++taken)
    name = fmt::format("{}-{}", base, taken);
  return name;
}

Result<Path> keep_damaged_copy(const Path& file) {
  // The name is chosen and taken under one lock, so that two copies of one second never meet.
  static std::mutex naming;
  const std::lock_guard lock(naming);
  Path copy = free_damaged_copy_name(file);
  TRY(copy_file_with_context(file, copy));
  return copy;
}

Result<FileSnapshot> capture_file_snapshot(Path path) {
  // Taken to be put back, not read to be judged: it is not the command's reading of the file.
  std::optional<std::string> content = TRY(unless_missing(read_whole_file(path, kLargeToolFileLimit, false)));
  return FileSnapshot{std::move(path), std::move(content)};
}

Result<> restore_file_snapshot(const FileSnapshot& snapshot) {
  return snapshot.content ? write_file_atomically(snapshot.path, *snapshot.content)
                          : delete_file(snapshot.path);
}

}  // namespace quilvane
