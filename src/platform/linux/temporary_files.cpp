#include "platform/temporary_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/replacing.h"
#include "platform/own_files.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseCopyPrefix = ".quilvane-backup-";
constexpr std::string_view kStagingPrefix = ".quilvane-staging-";
constexpr std::string_view kDownloadPrefix = "quilvane-sync-";
/// What `mkdtemp` puts in place of "XXXXXX".
constexpr std::size_t kDownloadUniqueSize = 6;

/// When this process started, as near as its own clock tells.
const timespec kStarted = [] {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();
/// What SQLite adds to a database's name for its journals.
constexpr std::array<std::string_view, 4> kJournals = {"", "-journal", "-wal", "-shm"};

bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

/// A process id of this program's making that no process has now.
bool gone(std::string_view pid_text) {
  if (!digits(pid_text) || pid_text.size() > 9) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
  return pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

/// "<target><marker>.<pid>.<time>.<counter>" of a process that is gone.
bool left_numbered(std::string_view name, std::string_view marker) {
  std::array<std::string_view, 3> numbers;
  std::string_view rest = name;
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    *it = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    if (!digits(*it)) return false;
  }
  return rest.ends_with(marker) && rest.size() > marker.size() && gone(numbers[0]);
}

bool with_journal(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix)) return false;
  return std::ranges::any_of(kJournals, [&](std::string_view journal) {
    return name.size() > prefix.size() + suffix.size() + journal.size() &&
           name.ends_with(fmt::format("{}{}", suffix, journal));
  });
}

/// ".<name>.tmp-<pid>-<unique>" of a process that is gone.
bool left_folder_copy(std::string_view name) {
  if (!name.starts_with('.')) return false;
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = name.substr(at + 5);
  const auto dash = rest.find('-');
  return dash != std::string_view::npos && dash + 1 < rest.size() && gone(rest.substr(0, dash));
}

/// The places noted, and the file that keeps them.
struct Places {
  std::mutex mutex;
  /// Held while the file is written, so that each write holds every place noted before it.
  std::mutex writing;
  std::optional<Path> file;
  std::set<Path> known;
};

Places& places() {
  static Places* const kept = new Places;
  return *kept;
}

}  // namespace

void keep_temporary_places_in(const Path& file) {
  std::set<Path> read;
  // A file that cannot be read is written anew with the places of this run.
  if (const auto text = read_text_file_if_exists(file, std::size_t{1} << 20); text && *text) {
    for (const std::string_view line : split(**text, "\n")) {
      if (!line.empty()) read.emplace(std::string(line));
    }
  }
  Places& kept = places();
  const std::lock_guard lock(kept.mutex);
  kept.file = file;
  kept.known = std::move(read);
  // Its own folder is below the configuration folder, which the start clears whole.
  kept.known.insert(file.parent_path().lexically_normal());
}

Result<> note_temporary_place(const Path& folder) {
  Places& kept = places();
  const Path place = folder.lexically_normal();
  const auto known = [&] {
    const std::lock_guard lock(kept.mutex);
    return !kept.file || kept.known.contains(place);
  };
  // A name with a line break cannot be kept one to a line; such a folder is no place the program writes.
  if (known() || place.native().find('\n') != std::string::npos) return {};
  const std::lock_guard writing(kept.writing);
  if (known()) return {};
  std::string text;
  Path file;
  {
    const std::lock_guard lock(kept.mutex);
    for (const Path& each : kept.known) text += each.native() + "\n";
    text += place.native() + "\n";
    file = *kept.file;
  }
  TRY(own_files::write_file_atomically(file, text));
  const std::lock_guard lock(kept.mutex);
  kept.known.insert(place);
  return {};
}

std::vector<Path> temporary_places() {
  Places& kept = places();
  const std::lock_guard lock(kept.mutex);
  return {kept.known.begin(), kept.known.end()};
}

std::string temporary_name(TemporaryKind kind, std::string_view base, std::string_view unique) {
  switch (kind) {
    case TemporaryKind::ReplacedFile: return fmt::format("{}.tmp.{}.{}", base, getpid(), unique);
    case TemporaryKind::SetAside: return fmt::format("{}.aside.{}.{}", base, getpid(), unique);
    case TemporaryKind::DatabaseCopy: return fmt::format("{}{}.tmp", kDatabaseCopyPrefix, unique);
    case TemporaryKind::StagingDatabase: return fmt::format("{}{}.db", kStagingPrefix, unique);
    case TemporaryKind::FolderCopy: return fmt::format(".{}.tmp-{}-{}", base, getpid(), unique);
    case TemporaryKind::DownloadUnpack: return fmt::format("{}{}-{}", kDownloadPrefix, getpid(), unique);
  }
  return std::string(base);
}

namespace {

/// The kind of temporary an entry of this name is, where no running process owns it.
std::optional<TemporaryKind> left_temporary_kind(std::string_view name) {
  if (left_numbered(name, ".tmp")) return TemporaryKind::ReplacedFile;
  if (left_numbered(name, ".aside")) return TemporaryKind::SetAside;
  if (with_journal(name, kDatabaseCopyPrefix, ".tmp")) return TemporaryKind::DatabaseCopy;
  if (with_journal(name, kStagingPrefix, ".db")) return TemporaryKind::StagingDatabase;
  if (left_folder_copy(name)) return TemporaryKind::FolderCopy;
  return std::nullopt;
}

/// Whether the entry is what the program makes under that name: a folder copy is a folder, any other kind a
/// regular file, and either of this account's. A link, or a folder where a file goes (one the user put in a
/// replaced file's place while it was being written, which an exchange can move to the temporary's name),
/// is not the program's to remove.
bool made_as(TemporaryKind kind, const Path& entry) {
  struct stat status{};
  if (::lstat(entry.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return false;
  return kind == TemporaryKind::FolderCopy ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

/// What the start makes of a file an earlier run set aside.
enum class Aside { PutBack, Goes, Stays };

/// Puts a file set aside back under the name it was moved from, where that name is missing: a kill came
/// between the move and the new copy taking the name. Where the name is taken, by the new copy or by a write
/// made since (a tool that found the name missing and wrote its file from nothing), what was set aside goes
/// only where the name holds the same; otherwise it stays where it is, and the log names it.
Aside settle_aside(const Path& aside) {
  const std::string_view name = aside.native();
  const Path place(name.substr(0, name.rfind(".aside.")));
  struct stat status{};
  if (::lstat(place.c_str(), &status) == 0) {
    const auto held = replacing::current_content(aside);
    if (held && *held && *held == replacing::current_content(place).value_or(std::nullopt))
      return Aside::Goes;
    log::warn("{} 是此前替换时移到一旁的副本，与现在的 {} 不同，已保留", aside, place);
    return Aside::Stays;
  }
  if (errno != ENOENT) return Aside::Stays;
  // Made only where the name is still missing; a file system without hard links is renamed back.
  if (::link(aside.c_str(), place.c_str()) == 0) {
    ::unlink(aside.c_str());
    return Aside::PutBack;
  }
  return errno != EEXIST && ::rename(aside.c_str(), place.c_str()) == 0 ? Aside::PutBack : Aside::Stays;
}

}  // namespace

bool is_left_temporary(std::string_view name) { return left_temporary_kind(name).has_value(); }

std::size_t remove_left_download_folders(const Path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    const Path& entry = it->path();
    const std::string name = entry.filename().native();
    if (!name.starts_with(kDownloadPrefix)) continue;
    // "<pid>-<unique>": only a folder whose process is gone, so that another one's download under way stays.
    const std::string_view owner = std::string_view(name).substr(kDownloadPrefix.size());
    const auto dash = owner.find('-');
    if (dash == std::string_view::npos || owner.size() - dash - 1 != kDownloadUniqueSize ||
        !gone(owner.substr(0, dash)))
      continue;
    struct stat status{};
    if (::lstat(entry.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
      continue;
    const timespec& changed = status.st_mtim;
    if (changed.tv_sec > kStarted.tv_sec ||
        (changed.tv_sec == kStarted.tv_sec && changed.tv_nsec >= kStarted.tv_nsec))
      continue;
    std::error_code gone_error;
    if (fs::remove_all(entry, gone_error) > 0) ++removed;
  }
  return removed;
}

std::size_t remove_left_temporaries(const Path& folder, bool below) {
  std::size_t removed = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code kind_error;
    const bool link = entry.is_symlink(kind_error);
    const bool directory = !link && entry.is_directory(kind_error);
    const std::optional<TemporaryKind> kind = left_temporary_kind(entry.path().filename().native());
    // Whatever was set aside goes back, a folder or a link of the user's too: it is theirs, under its name.
    if (kind == TemporaryKind::SetAside) {
      if (const Aside fate = settle_aside(entry.path()); fate != Aside::Goes) {
        it.disable_recursion_pending();
        if (fate == Aside::PutBack) ++removed;
        continue;
      }
    }
    if (!kind || !made_as(*kind, entry.path())) {
      if (!below || !directory) it.disable_recursion_pending();
      continue;
    }
    it.disable_recursion_pending();
    std::error_code gone_error;
    if (directory ? fs::remove_all(entry.path(), gone_error) > 0 : fs::remove(entry.path(), gone_error))
      ++removed;
  }
  return removed;
}

}  // namespace quilvane
