#include "store/database_file_check.h"

#include <fstream>

#include <sys/stat.h>

#include "base/log.h"
#include "base/time.h"
#include "platform/files.h"
#include "store/backup.h"
#include "store/sqlite.h"

namespace quilvane {

DatabaseFileCheck inspect_database_file(const Path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error)
    return {path_exists(file) ? DatabaseFileState::Damaged : DatabaseFileState::Missing, error.message()};
  if (size == 0) return {DatabaseFileState::Empty, {}};
  constexpr std::string_view header("SQLite format 3\0", 16);
  std::string start(header.size(), '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  if (in.gcount() != static_cast<std::streamsize>(header.size()) || start != header)
    return {DatabaseFileState::Foreign, {}};
  auto connection = sql::Connection::open(file);
  if (!connection) return {DatabaseFileState::Damaged, connection.error().text()};
  if (auto checked = check_database_integrity(*connection); !checked)
    return {DatabaseFileState::Damaged, checked.error().text()};
  return {DatabaseFileState::Sound, {}};
}

Result<Path> keep_database_aside(const Path& file) {
  const std::string suffix = fmt::format(".damaged-{}", format_local_time(now(), "%Y%m%d_%H%M%S"));
  const Path aside = file.native() + suffix;
  TRY(rename_file(file, aside));
  ::chmod(aside.c_str(), 0600);
  for (const char* companion : {"-wal", "-shm"}) {
    const Path part = file.native() + companion;
    if (!path_exists(part)) continue;
    const Path moved = file.native() + companion + suffix;
    if (auto renamed = rename_file(part, moved); !renamed) {
      log::warn("Could not keep {} aside: {}", part, renamed.error());
    } else {
      ::chmod(moved.c_str(), 0600);
    }
  }
  return aside;
}

std::optional<Path> newest_database_backup(const Path& config_dir) {
  const auto entries = list_backup_entries(config_dir);
  if (!entries || entries->empty()) return std::nullopt;
  return backup_folder(config_dir) / entries->front().filename;
}

Result<> restore_database_from_backup(const Path& backup, const Path& file) {
  TRY(copy_file_with_context(backup, file));
  ::chmod(file.c_str(), 0600);
  return {};
}

}  // namespace quilvane
