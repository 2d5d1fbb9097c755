#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "platform/linux/file_descriptor.h"
#include "platform/linux/replacing.h"
#include "platform/own_files.h"
#include "platform/read_hook.h"
#include "platform/temporary_files.h"
#include "platform/write_plan.h"

namespace quilvane {

using namespace replacing;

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

std::atomic<bool> has_read_hook = false;
std::mutex read_hook_mutex;
std::function<void(const Path&)> read_hook;

std::atomic<bool> has_unplanned_write_hook = false;
std::function<void(const Path&)> unplanned_write_hook;

/// Tells the hook, taken under the hooks' lock, of the file.
void tell(const std::atomic<bool>& has, const std::function<void(const Path&)>& hook, const Path& file) {
  if (!has.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(read_hook_mutex);
  const auto told = hook;
  lock.unlock();
  if (told) told(file);
}

void reach_read(const Path& file) { tell(has_read_hook, read_hook, file); }

std::error_code injected_fault(const Path& target) {
  std::unique_lock lock(fault_hook_mutex);
  const auto hook = fault_hook;
  lock.unlock();
  return hook ? hook(target) : std::error_code();
}

/// The owner and mode of the file being replaced, if there is one.
std::optional<struct stat> access_of(const Path& file) {
  struct stat status{};
  if (stat(file.c_str(), &status) != 0) return std::nullopt;
  return status;
}

std::error_code replace(const Path& temporary, const Path& target) {
  if (const std::error_code fault = injected_fault(target)) return fault;
  // A rename would go through, but a file that its owner made read-only is not ours to change.
  if (access(target.c_str(), W_OK) != 0 && errno == EACCES) return last_os_error();
  reach_write_step(WriteStep::Rename, target);
  return rename(temporary.c_str(), target.c_str()) == 0 ? std::error_code() : last_os_error();
}

}  // namespace

namespace replacing {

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

void copy_access(const struct stat& from, const FileDescriptor& to) {
  std::ignore = fchown(to.get(), from.st_uid, from.st_gid);
  fchmod(to.get(), from.st_mode & ALLPERMS);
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

bool is_missing(const AppError& error) {
  return error.os_error() == std::errc::no_such_file_or_directory ||
         error.os_error() == std::errc::not_a_directory;
}

Result<std::optional<std::string>> unless_missing(Result<std::string> content) {
  if (!content && is_missing(content.error())) return std::nullopt;
  return TRY(std::move(content));
}

Result<> fill_temporary(const TemporaryFile& temporary, const Path& target, std::string_view bytes) {
  reach_write_step(WriteStep::Write, target);
  if (!write_all(temporary.descriptor.get(), bytes))
    return fail(AppError::io(temporary.path, last_os_error()));
  reach_write_step(WriteStep::Fsync, target);
  if (fsync(temporary.descriptor.get()) != 0) return fail(AppError::io(temporary.path, last_os_error()));
  return {};
}

AppError replace_failed(const Path& temporary, const Path& target, std::error_code error) {
  return AppError::io_context(fmt::format("原子替换失败: {} -> {}", temporary, target), error)
      .told_as(Told::Io, {path_text(target)});
}

Entry entry_at(const Path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return Entry::Missing;
  if (S_ISREG(status.st_mode)) return Entry::File;
  return S_ISLNK(status.st_mode) ? Entry::Link : Entry::Other;
}

}  // namespace replacing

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

void set_read_hook(std::function<void(const Path&)> hook) {
  const std::lock_guard lock(read_hook_mutex);
  has_read_hook.store(static_cast<bool>(hook));
  read_hook = std::move(hook);
}

void set_unplanned_write_hook(std::function<void(const Path&)> hook) {
  const std::lock_guard lock(read_hook_mutex);
  has_unplanned_write_hook.store(static_cast<bool>(hook));
  unplanned_write_hook = std::move(hook);
}

void reach_write_step(WriteStep step, const Path& target) {
  if (!has_step_hook.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(step_hook_mutex);
  const auto hook = step_hook;
  lock.unlock();
  if (hook) hook(step, target);
}

namespace {

bool exists_under(const PlansInForce& plans, const Path& path) {
  if (const HeldWrite* held = plan_in_force::held(plans, reading_key(path))) return held->bytes.has_value();
  if (const auto read = plan_in_force::held_reading(plans, reading_key(path))) return read->has_value();
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

bool Files::path_exists(const Path& path) { return exists_under(plans_, path); }

bool is_folder(const Path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool Files::is_file(const Path& path) {
  if (const HeldWrite* held = plan_in_force::held(plans_, reading_key(path))) return held->bytes.has_value();
  if (const auto read = plan_in_force::held_reading(plans_, reading_key(path))) return read->has_value();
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

namespace replacing {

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

Result<std::optional<std::string>> current_content(const Path& file) {
  return unless_missing(read_whole(file, kLargeToolFileLimit));
}

namespace {

/// How long a file caught shorter than it was must stay as it is to be taken so, how often it is looked at
/// meanwhile, and how long it is waited for at most: a save in place writes its text within moments of
/// emptying the file, a network home within a few tens of milliseconds.
constexpr auto kSettledAfter = std::chrono::milliseconds(60);
constexpr auto kSettleLook = std::chrono::milliseconds(2);
constexpr auto kSettleAtMost = std::chrono::seconds(3);

std::optional<struct stat> identity_of(const Path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool same_identity(const std::optional<struct stat>& one, const std::optional<struct stat>& other) {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!one || !other) return !one && !other;
  return one->st_ino == other->st_ino && one->st_size == other->st_size &&
         same(one->st_mtim, other->st_mtim) && same(one->st_ctim, other->st_ctim);
}

/// Whether the reading may be one of a file caught half-saved, by what it held a moment ago.
bool half_saved(const Result<std::string>& content, const std::optional<Earlier>& than,
                const std::optional<struct stat>& now) {
  if (!content) return false;
  if (content->empty()) return !than || than->size > 0;
  return than && than->inode && now && now->st_ino == *than->inode && content->size() < than->size;
}

}  // namespace

Result<std::string> settled_read(const Path& path, std::size_t max_bytes, Result<std::string> content,
                                 const std::optional<Earlier>& than) {
  if (!half_saved(content, than, identity_of(path))) return content;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kSettleAtMost;
  std::optional<struct stat> seen = identity_of(path);
  Clock::time_point unchanged_since = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kSettleLook);
    const std::optional<struct stat> look = identity_of(path);
    const Clock::time_point at = Clock::now();
    content = read_whole(path, max_bytes);
    if (!half_saved(content, than, look)) break;
    if (!same_identity(look, seen)) {
      seen = look;
      unchanged_since = at;
    } else if (at - unchanged_since >= kSettledAfter) {
      // Unchanged for a while: the file is as it was read, no save under way.
      break;
    }
    if (at >= deadline)
      return fail(AppError::io_context(fmt::format("{} 在写入期间不断被改动，未写入", path),
                                       std::make_error_code(std::errc::resource_unavailable_try_again))
                      .told_as(Told::FileKeptChanging, {path_text(path)}));
  }
  return content;
}

Result<std::optional<std::string>> settled_content(const Path& file, const Earlier& than) {
  return unless_missing(settled_read(file, kLargeToolFileLimit, read_whole(file, kLargeToolFileLimit), than));
}

}  // namespace replacing

namespace {

/// A read of the whole file, the reading of it of the laid-over plan in force where `reading`.
Result<std::string> read_whole_file(const PlansInForce& plans, const Path& path, std::size_t max_bytes,
                                    bool reading) {
  const auto as_held = [&](const std::optional<std::string>& bytes) -> Result<std::string> {
    if (!bytes) return fail(AppError::io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
    if (bytes->size() > max_bytes)
      return fail(AppError::io(path, std::make_error_code(std::errc::file_too_large)));
    return *bytes;
  };
  if (const HeldWrite* held = plan_in_force::held(plans, reading_key(path))) return as_held(held->bytes);
  if (const auto read = reading ? plan_in_force::held_reading(plans, reading_key(path)) : std::nullopt)
    return as_held(*read);
  Result<std::string> content = read_whole(path, max_bytes);
  // A reading the work may write from is not one of a file caught half-saved: judged by the plan's reading
  // of it, or by what this process last read or wrote there.
  if (const Path key = reading_key(path); reading && plan_in_force::remembers(plans, key)) {
    std::optional<Earlier> than = plan_in_force::last_seen(key);
    if (const auto read = plan_in_force::reading(plans, key))
      than = Earlier{*read ? (*read)->size() : 0, than ? than->inode : std::nullopt};
    content = settled_read(path, max_bytes, std::move(content), than);
  }
  if (reading) plan_in_force::note_read(plans, path, max_bytes, content);
  reach_read(path);
  return content;
}

}  // namespace

Result<std::string> Files::read_file(const Path& path, std::size_t max_bytes) {
  return read_whole_file(plans_, path, max_bytes, true);
}

Result<std::string> Files::read_text_file(const Path& path, std::size_t max_bytes) {
  std::string text = TRY(read_file(path, max_bytes));
  if (!is_valid_utf8(text))
    return fail(AppError::io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

Result<std::optional<std::string>> Files::read_text_file_if_exists(const Path& path, std::size_t max_bytes) {
  return unless_missing(read_text_file(path, max_bytes));
}

namespace {

/// The plain replacement: the bytes as given take the file's place. A link put in the file's place while it
/// is written is followed anew, a few times at most.
Result<> write_as_given(const PlansInForce& plans, const Path& path, const Path& key, std::string_view bytes,
                        FileAccess access) {
  constexpr int kRetargets = 4;
  for (int retarget = 0;; ++retarget) {
    const Path target = TRY(follow_links(path));
    TRY(note_temporary_place(target.parent_path()));
    const TemporaryFile temporary = TRY(create_temporary_beside(target));
    Rollback remove_temporary([&] { unlink(temporary.path.c_str()); });
    // The temporary file stays owner-only for as long as it has a name of its own: a kill leaves no copy
    // of a key readable by others. It takes the replaced file's owner and mode once it has taken its place.
    TRY(fill_temporary(temporary, target, bytes));
    if (entry_at(target) == Entry::Link && retarget < kRetargets) continue;
    // The owner and mode as they are just before the rename, a file made read-only meanwhile included.
    const std::optional<struct stat> kept =
        access == FileAccess::KeepExisting ? access_of(target) : std::nullopt;
    if (const std::error_code error = replace(temporary.path, target))
      return fail(replace_failed(temporary.path, target, error));
    remove_temporary.commit();
    if (kept) copy_access(*kept, temporary.descriptor);
    sync_folder(target.parent_path());
    plan_in_force::remember_written(plans, key, std::string(bytes));
    return {};
  }
}

}  // namespace

Result<> Files::write_file_atomically(const Path& path, std::string_view bytes, FileAccess access) {
  if (!path.has_relative_path()) return fail(AppError::config("无效的路径"));
  const PlansInForce& plans = plans_;
  if (plan_in_force::holds(plans)) {
    if (!path.has_filename() || path.filename() == "..") return fail(AppError::config("无效的文件名"));
    // A held write is made later under the file it reaches, where no link is left to see: it is judged now.
    TRY(check_link_guard(path));
    TRY(plan_in_force::refuse_unread(plans, reading_key(path), path));
    plan_in_force::hold(plans, reading_key(path), std::string(bytes), access);
    return {};
  }
  TRY(create_folders(path.parent_path()));
  if (!path.has_filename() || path.filename() == "..") return fail(AppError::config("无效的文件名"));
  if (!plans.reading) tell(has_unplanned_write_hook, unplanned_write_hook, path);

  TRY(check_link_guard(path));
  const Path key = reading_key(path);
  TRY(plan_in_force::refuse_unread(plans, key, path));
  if (auto known = plan_in_force::reading(plans, key)) {
    TRY(note_temporary_place(TRY(follow_links(path)).parent_path()));
    return replace_laid_over(plans, path, key, std::move(*known), std::string(bytes), access);
  }
  return write_as_given(plans, path, key, bytes, access);
}

Result<> Files::delete_file(const Path& path) {
  const PlansInForce& plans = plans_;
  TRY(plan_in_force::refuse_unread(plans, reading_key(path), path));
  if (plan_in_force::holds(plans)) {
    if (exists_under(plans, path))
      plan_in_force::hold(plans, reading_key(path), std::nullopt, FileAccess::KeepExisting);
    return {};
  }
  plan_in_force::remember_written(plans, reading_key(path), std::nullopt);
  if (!exists_under(plans, path)) return {};
  if (const std::error_code fault = injected_fault(path)) return fail(AppError::io(path, fault));
  reach_write_step(WriteStep::Unlink, path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(AppError::io(path, last_os_error()));
  return {};
}

Result<> Files::rename_file(const Path& from, const Path& to) {
  if (const std::error_code fault = injected_fault(to)) return fail(AppError::io(from, fault));
  const PlansInForce& plans = plans_;
  TRY(plan_in_force::refuse_unread(plans, reading_key(from), from));
  TRY(plan_in_force::refuse_unread(plans, reading_key(to), to));
  plan_in_force::forget(plans, reading_key(from));
  plan_in_force::forget(plans, reading_key(to));
  reach_write_step(WriteStep::Rename, to);
  if (rename(from.c_str(), to.c_str()) != 0) return fail(AppError::io(from, last_os_error()));
  return {};
}

Result<> Files::copy_file_with_context(const Path& source, const Path& destination) {
  const auto copy = [&]() -> Result<> {
    return write_file_atomically(destination, TRY(read_file(source, kDataFileLimit)), FileAccess::OwnerOnly);
  };
  return map_error(copy(), [&](const AppError& error) {
    return told_as_cause(
        AppError::io_context(fmt::format("复制文件失败 ({} -> {})", source, destination), error.os_error()),
        error);
  });
}

namespace {

Path free_copy_name(Files& files, const Path& file) {
  const std::string base =
      fmt::format("{}.damaged-{}", file.native(), format_local_time(now(), "%Y%m%d_%H%M%S"));
  Path name = base;
  for (int taken = 2; files.path_exists(name) || fs::is_symlink(name); ++taken)
    name = fmt::format("{}-{}", base, taken);
  return name;
}

}  // namespace

Path free_damaged_copy_name(const Path& file) {
  Files no_plan;
  return free_copy_name(no_plan, file);
}

Result<Path> Files::keep_damaged_copy(const Path& file) {
  // The name is chosen and taken under one lock, so that two copies of one second never meet.
  static std::mutex naming;
  const std::lock_guard lock(naming);
  Path copy = free_copy_name(*this, file);
  TRY(copy_file_with_context(file, copy));
  return copy;
}

Result<FileSnapshot> Files::capture_file_snapshot(Path path) {
  // Taken to be put back, not read to be judged: it is not the command's reading of the file.
  std::optional<std::string> content =
      TRY(unless_missing(read_whole_file(plans_, path, kLargeToolFileLimit, false)));
  return FileSnapshot{std::move(path), std::move(content)};
}

Result<> Files::restore_file_snapshot(const FileSnapshot& snapshot) {
  return snapshot.content ? write_file_atomically(snapshot.path, *snapshot.content)
                          : delete_file(snapshot.path);
}

// The plain functions: under no plan.
bool path_exists(const Path& path) {
  Files no_plan;
  return no_plan.path_exists(path);
}
bool is_file(const Path& path) {
  Files no_plan;
  return no_plan.is_file(path);
}
Result<std::string> read_file(const Path& path, std::size_t max_bytes) {
  Files no_plan;
  return no_plan.read_file(path, max_bytes);
}
Result<std::string> read_text_file(const Path& path, std::size_t max_bytes) {
  Files no_plan;
  return no_plan.read_text_file(path, max_bytes);
}
Result<std::optional<std::string>> read_text_file_if_exists(const Path& path, std::size_t max_bytes) {
  Files no_plan;
  return no_plan.read_text_file_if_exists(path, max_bytes);
}
Result<FileSnapshot> capture_file_snapshot(Path path) {
  Files no_plan;
  return no_plan.capture_file_snapshot(std::move(path));
}

namespace own_files {

Result<> write_file_atomically(const Path& target, std::string_view bytes, FileAccess access) {
  Files no_plan;
  return no_plan.write_file_atomically(target, bytes, access);
}
Result<> delete_file(const Path& path) {
  Files no_plan;
  return no_plan.delete_file(path);
}
Result<> rename_file(const Path& from, const Path& to) {
  Files no_plan;
  return no_plan.rename_file(from, to);
}
Result<> copy_file_with_context(const Path& source, const Path& destination) {
  Files no_plan;
  return no_plan.copy_file_with_context(source, destination);
}
Result<Path> keep_damaged_copy(const Path& file) {
  Files no_plan;
  return no_plan.keep_damaged_copy(file);
}
Result<> restore_file_snapshot(const FileSnapshot& snapshot) {
  Files no_plan;
  return no_plan.restore_file_snapshot(snapshot);
}

}  // namespace own_files

}  // namespace quilvane
