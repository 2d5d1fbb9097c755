#include "store/backup.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/temporary_files.h"

namespace quilvane {
namespace {

constexpr std::uint32_t kDefaultRetainCount = 10;

bool is_backup_file(const Path& path) { return path.has_stem() && path.extension() == ".db"; }

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Drawn from the system each time: a generator kept by the thread would be copied into a forked child,
  // which then names its temporaries as the parent and every earlier child did.
  std::random_device generator;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kAlphabet[pick(generator)];
  return suffix;
}

Path candidate_path(const Path& folder, const std::string& base, int counter) {
  return folder / (counter == 0 ? fmt::format("{}.db", base) : fmt::format("{}_{}.db", base, counter));
}

/// An empty file only its owner may read, for SQLite to fill.
Result<Path> create_temporary_file(const Path& folder) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const Path path = folder / temporary_name(TemporaryKind::DatabaseCopy, "", random_suffix());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return fail(AppError::io(folder, std::error_code(errno, std::generic_category())));
  }
  return fail(AppError::io(folder, std::make_error_code(std::errc::file_exists)));
}

/// Copies the whole `main` database of `source` into the file at `temporary`.
Result<> copy_into(sql::Connection& source, const Path& temporary) {
  sql::Connection target = TRY(sql::Connection::open(temporary));
  TRY(copy_whole_database(source.raw(), target.raw(), "创建数据库安全备份"));
  TRY(check_database_integrity(target));
  return {};
}

/// Gives the copy the name where none is there: by a hard link, or where the file system makes none, by a
/// rename that replaces nothing, or where that is refused too, by a rename once the name is seen free (the
/// backups of this process are made one at a time). False where the name is taken.
Result<bool> take_free_name(const Path& temporary, const Path& target) {
  if (::link(temporary.c_str(), target.c_str()) == 0) {
    reach_write_step(WriteStep::Unlink, temporary);
    ::unlink(temporary.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS)
    return fail(AppError::io(target, std::error_code(errno, std::generic_category())));
  struct stat status{};
  if (::lstat(target.c_str(), &status) == 0 || errno != ENOENT) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(AppError::io(target, std::error_code(errno, std::generic_category())));
  return true;
}

/// Moves without replacing: a name taken meanwhile moves the copy on to the next free one.
Result<Path> move_into_place(const Path& temporary, const Path& folder, const std::string& base,
                             int counter) {
  while (true) {
    const Path target = candidate_path(folder, base, counter++);
    reach_write_step(WriteStep::Rename, target);
    if (TRY(take_free_name(temporary, target))) return target;
  }
}

/// RFC 3339 in UTC with the fewest of 0, 3, 6 or 9 fraction digits that hold the time exactly.
std::string format_modified_time(std::filesystem::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t nanos = (since_epoch - seconds).count();
  std::string text = format_utc_time(Timestamp(std::chrono::duration_cast<Timestamp::duration>(seconds)),
                                     "%Y-%m-%dT%H:%M:%S");
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    text += fmt::format(".{:06}", nanos / 1000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

AppError invalid_input(std::string_view text) { return AppError::invalid_input(text); }

/// The names of the backups in the order the program made them, one a line: the clock may go back between
/// two, which their times and names follow.
Path made_order_file(const Path& folder) { return folder / ".made-order"; }

std::vector<std::string> made_order(const Path& folder) {
  std::vector<std::string> names;
  const auto text = read_text_file_if_exists(made_order_file(folder));
  if (!text || !*text) return names;
  for (std::string_view line : split(**text, "\n"))
    if (!line.empty()) names.emplace_back(line);
  return names;
}

/// Notes a backup just made as the last, keeping the names of those still there.
Result<> note_made(const Path& folder, const Path& made) {
  std::string text;
  for (const std::string& name : made_order(folder))
    if (name != path_text(made.filename()) && path_exists(folder / name)) text += name + "\n";
  text += path_text(made.filename()) + "\n";
  return own_files::write_file_atomically(made_order_file(folder), text, FileAccess::OwnerOnly);
}

}  // namespace

Path backup_folder(const Path& config_dir) { return config_dir / "backups"; }

std::unique_lock<std::mutex> lock_backup_files() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

Result<> check_database_integrity(sql::Connection& connection) {
  auto statement = connection.prepare("PRAGMA quick_check;");
  if (!statement)
    return fail(AppError::database(fmt::format("检查数据库完整性失败: {}", statement.error().detail())));
  std::vector<std::string> rows;
  while (true) {
    auto more = statement->step();
    if (!more)
      return fail(AppError::database(fmt::format("检查数据库完整性失败: {}", more.error().detail())));
    if (!*more) break;
    auto text = statement->text(0);
    if (!text)
      return fail(AppError::database(fmt::format("检查数据库完整性失败: {}", text.error().detail())));
    rows.push_back(std::move(*text));
  }
  if (rows.size() == 1 && equals_ignore_case(rows[0], "ok")) return {};
  const std::string joined = join(rows, "; ");
  return fail(AppError::localized("backup.db.integrity_failed",
                                  fmt::format("数据库备份完整性检查失败: {}", joined),
                                  fmt::format("Database backup integrity check failed: {}", joined)));
}

void prune_old_backups(const Path& folder, std::uint32_t retain_count,
                       const std::vector<Path>& protected_paths) {
  const std::size_t keep = std::max<std::uint32_t>(retain_count, 1);
  std::error_code error;
  // The oldest go first, by the order the program made them; a backup it has no note of (made by an older
  // version, or put there by hand) before those, by its time.
  const std::vector<std::string> order = made_order(folder);
  struct Backup {
    std::ptrdiff_t made;
    std::filesystem::file_time_type modified;
    Path path;
  };
  std::vector<Backup> backups;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || !is_backup_file(it->path())) continue;
    const auto modified = it->last_write_time(entry_error);
    const auto noted = std::ranges::find(order, path_text(it->path().filename()));
    const std::ptrdiff_t made = noted == order.end() ? -1 : noted - order.begin();
    if (!entry_error) backups.push_back({made, modified, it->path()});
  }
  if (backups.size() <= keep) return;
  std::ranges::sort(backups, [](const Backup& a, const Backup& b) {
    return a.made != b.made ? a.made < b.made : a.modified < b.modified;
  });
  std::size_t to_delete = backups.size() - keep;
  for (const auto& [made, modified, path] : backups) {
    if (to_delete == 0) break;
    if (std::ranges::find(protected_paths, path) != protected_paths.end()) continue;
    if (auto deleted = own_files::delete_file(path); !deleted) {
      log::warn("删除旧数据库备份失败 {}: {}", path_text(path), deleted.error());
      continue;
    }
    --to_delete;
  }
}

Result<std::optional<Path>> create_backup_file(sql::Connection& connection, const Path& config_dir,
                                               std::uint32_t retain_count,
                                               const std::vector<Path>& protected_paths) {
  if (!path_exists(config_dir / kDatabaseFile)) return std::nullopt;
  const Path folder = backup_folder(config_dir);
  TRY(create_folders(folder));
  const std::string base = fmt::format("db_backup_{}", format_local_time(now(), "%Y%m%d_%H%M%S"));

  const Path temporary = TRY(create_temporary_file(folder));
  Rollback remove_temporary([&] { ::unlink(temporary.c_str()); });
  TRY(copy_into(connection, temporary));
  const Path final_path = TRY(move_into_place(temporary, folder, base, 0));
  remove_temporary.commit();
  // A backup the order does not hold would be the first to go: where the note fails, so does the backup.
  if (auto noted = note_made(folder, final_path); !noted) {
    ::unlink(final_path.c_str());
    return fail(noted.error());
  }

  std::vector<Path> keep{final_path};
  keep.insert(keep.end(), protected_paths.begin(), protected_paths.end());
  prune_old_backups(folder, retain_count, keep);
  return final_path;
}

Result<std::optional<Path>> run_database_backup(Database& database) {
  const auto files = lock_backup_files();
  const std::uint32_t retain =
      database.hooks().backup_retain_count ? database.hooks().backup_retain_count() : kDefaultRetainCount;
  Database::Lock lock = database.lock();
  return create_backup_file(lock.connection(), database.config_dir(), retain);
}

}  // namespace quilvane

namespace quilvane {

Result<> validate_backup_filename(std::string_view filename) {
  if (filename.find("..") != std::string_view::npos ||
      filename.find_first_of("/\\") != std::string_view::npos || filename.size() < 3 ||
      !filename.ends_with(".db")) {
    return fail(invalid_input("Invalid backup filename"));
  }
  return {};
}

Result<std::vector<DbBackupEntry>> list_backup_entries(const Path& config_dir) {
  const auto files = lock_backup_files();
  const Path folder = backup_folder(config_dir);
  if (!path_exists(folder)) return std::vector<DbBackupEntry>{};
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return fail(AppError::io(folder, error));
  std::vector<DbBackupEntry> entries;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || !is_backup_file(it->path())) continue;
    DbBackupEntry entry;
    entry.filename = to_valid_utf8(it->path().filename().string());
    entry.size_bytes = it->file_size(entry_error);
    const auto modified = it->last_write_time(entry_error);
    entry.created_at = entry_error ? "" : format_modified_time(modified);
    entries.push_back(std::move(entry));
  }
  // Newest first; equal times keep the listing's order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return entries[a].created_at != entries[b].created_at ? entries[a].created_at > entries[b].created_at
                                                          : a < b;
  });
  std::vector<DbBackupEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

Result<> delete_backup_file(const Path& config_dir, std::string_view filename) {
  TRY(validate_backup_filename(filename));
  const auto files = lock_backup_files();
  const Path path = backup_folder(config_dir) / filename;
  if (!path_exists(path)) return fail(invalid_input(fmt::format("Backup file not found: {}", filename)));
  TRY(own_files::delete_file(path));
  log::info("Deleted backup: {}", filename);
  return {};
}

Result<std::string> rename_backup_file(const Path& config_dir, std::string_view old_filename,
                                       std::string_view new_name) {
  TRY(validate_backup_filename(old_filename));
  std::string_view name = trim(new_name);
  if (name.empty()) return fail(invalid_input("New name cannot be empty"));
  if (name.ends_with(".db")) name.remove_suffix(3);
  if (count_chars(name) > 100) return fail(invalid_input("Name too long (max 100 characters)"));
  // ".db" alone leaves nothing; "a." would give "a..db", a name no backup command accepts again.
  if (name.empty()) return fail(invalid_input("New name cannot be empty"));
  const std::string new_filename = fmt::format("{}.db", name);
  if (new_filename.find("..") != std::string::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(invalid_input("Invalid characters in new name"));
  }
  const auto files = lock_backup_files();
  const Path folder = backup_folder(config_dir);
  if (!path_exists(folder / old_filename)) {
    return fail(invalid_input(fmt::format("Backup file not found: {}", old_filename)));
  }
  if (path_exists(folder / new_filename)) {
    return fail(invalid_input(fmt::format("A backup named '{}' already exists", new_filename)));
  }
  TRY(own_files::rename_file(folder / old_filename, folder / new_filename));
  log::info("Renamed backup: {} -> {}", old_filename, new_filename);
  return new_filename;
}

Result<> copy_whole_database(sqlite3* source, sqlite3* destination, std::string_view label) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup) return fail(AppError::database(sqlite3_errmsg(destination)));
  const int code = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  switch (code) {
    case SQLITE_DONE: return {};
    case SQLITE_OK: return fail(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 More", label)));
    case SQLITE_BUSY:
      return fail(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 Busy", label)));
    case SQLITE_LOCKED:
      return fail(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 Locked", label)));
    default: return fail(AppError::database(fmt::format("{}失败: {}", label, sqlite3_errstr(code))));
  }
}

Result<sql::Connection> snapshot_database_to_memory(Database& database) {
  auto lock = database.lock();
  sql::Connection memory = TRY(sql::Connection::open_in_memory());
  TRY(copy_whole_database(lock->raw(), memory.raw(), "创建内存数据库快照"));
  return memory;
}

}  // namespace quilvane
