#include "app/startup_database.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "app/startup_dialogs.h"
#include "base/app_identity.h"
#include "base/log.h"
#include "platform/locale.h"
#include "store/database_file_check.h"
#include "store/startup_status.h"

namespace quilvane {
namespace {

/// Asks, and with the user's consent keeps the file aside and puts the newest backup in its place (or
/// starts empty without one); Exit ends the program. False when the file could not be moved.
bool keep_unusable_database_aside(Shell& shell, const Path& config_dir, std::string_view what) {
  const Path file = config_dir / kDatabaseFile;
  log::error("The database file {}: {}", what, file);
  const std::optional<Path> backup = newest_database_backup(config_dir);
  if (!ask_keep_damaged_database_aside(shell, what, file, backup)) {
    log::info("用户选择退出程序");
    std::_Exit(1);
  }
  const auto aside = keep_database_aside(file);
  if (!aside) {
    log::error("Could not keep the database file aside: {}", aside.error());
    return false;
  }
  log::warn("The database file was kept aside as {}", *aside);
  if (!backup) return true;
  if (auto restored = restore_database_from_backup(*backup, file); !restored) {
    log::error("Could not restore the backup {}: {}", *backup, restored.error());
  } else {
    log::info("Restored the database from the backup {}", *backup);
  }
  return true;
}

}  // namespace

void settle_unusable_database(Shell& shell, const Path& config_dir) {
  const Path file = config_dir / kDatabaseFile;
  const DatabaseFileCheck check = inspect_database_file(file);
  if (check.state == DatabaseFileState::Missing || check.state == DatabaseFileState::Sound) return;
  const bool chinese = is_chinese_locale();
  const std::string what = [&]() -> std::string {
    switch (check.state) {
      case DatabaseFileState::Empty: return chinese ? "是空的（0 字节）" : "is empty (0 bytes)";
      case DatabaseFileState::Foreign:
        return chinese ? fmt::format("不是 {} 的数据库", kAppName)
                       : fmt::format("is not a {} database", kAppName);
      default:
        return chinese ? fmt::format("已损坏（{}）", check.detail)
                       : fmt::format("is damaged ({})", check.detail);
    }
  }();
  keep_unusable_database_aside(shell, config_dir, what);
}

bool database_too_new(Shell& shell, const Path& config_dir) {
  const Path file = config_dir / kDatabaseFile;
  const auto check = check_database_version(file);
  if (!check) {
    log::warn("预检数据库版本失败，继续正常初始化流程: {}", check.error());
    return false;
  }
  if (!check->too_new) return false;
  log::warn("数据库版本过新（v{}），引导用户在应用内升级应用", check->version);
  store_init_error(database_too_new_payload(file, check->version));
  shell.show_main_window();
  return true;
}

std::unique_ptr<Database> open_database_at_start(Shell& shell, const Path& config_dir,
                                                 const std::function<StoreHooks()>& hooks) {
  for (;;) {
    auto opened = Database::open(config_dir, hooks());
    if (opened) return std::move(*opened);
    log::error("Failed to init database: {}", opened.error());
    // A file whose content stops the migrations is offered to be kept aside for the newest backup, as
    // the check before opening does.
    if (is_database_content_error(opened.error().text())) {
      const std::string what = is_chinese_locale()
                                   ? fmt::format("无法打开（{}）", opened.error().text())
                                   : fmt::format("cannot be opened ({})", opened.error().text());
      if (keep_unusable_database_aside(shell, config_dir, what)) continue;
    }
    if (!ask_retry_database(shell, opened.error().text(), config_dir / kDatabaseFile)) {
      log::info("用户选择退出程序");
      std::_Exit(1);
    }
    log::info("用户选择重试初始化数据库");
  }
}

}  // namespace quilvane
