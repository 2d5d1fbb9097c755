#include "app/startup_dialogs.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "settings/app_directory.h"

namespace quilvane {

namespace {

/// The texts may carry what SQLite or a file said, in any bytes: the window takes only UTF-8.
Shell::Choice ask(Shell& shell, std::string_view title, std::string_view message) {
  return shell.ask_retry_or_exit(to_valid_utf8(title), to_valid_utf8(message));
}

}  // namespace

bool ask_retry_legacy_config(Shell& shell, std::string_view error) {
  if (is_chinese_locale()) {
    return ask(shell, "配置迁移失败",
               fmt::format("从旧版本迁移配置时发生错误：\n\n{}\n\n您的数据尚未丢失，旧配置文件仍然保留。\n"
                           "建议回退到旧版本 Quilvane 以保护数据。\n\n点击「重试」重新尝试迁移\n"
                           "点击「退出」关闭程序（可回退版本后重新打开）",
                           error)) == Shell::Choice::Retry;
  }
  return ask(shell, "Migration Failed",
             fmt::format(
                 "An error occurred while migrating configuration:\n\n{}\n\nYour data is NOT lost - the "
                 "old config file is still preserved.\nConsider rolling back to an older Quilvane "
                 "version.\n\nClick 'Retry' to attempt migration again\nClick 'Exit' to close the program",
                 error)) == Shell::Choice::Retry;
}

/// What failed: the file or folder and what the system said of it.
std::string config_folder_failure(const AppError& error, const std::string& path) {
  const std::error_code cause = error.os_error();
  return cause ? fmt::format("{}: {}", error.field("path").value_or(path), cause.message()) : error.text();
}

bool ask_put_back_config_folder(Shell& shell, const AppError& error, const Path& folder,
                                const Path& default_folder) {
  const std::string path = path_text(folder), what = config_folder_failure(error, path);
  if (is_chinese_locale()) {
    return ask(shell, "无法写入配置目录",
               fmt::format("无法在设置中选择的配置目录里写入日志文件：\n\n{}\n\n配置目录：\n{}\n\n"
                           "点击「重试」恢复该设置，改用默认目录 {} 启动（{} 本身不会被改动）\n"
                           "点击「退出」关闭程序",
                           what, path, path_text(default_folder), path)) == Shell::Choice::Retry;
  }
  return ask(shell, "Configuration Folder Not Writable",
             fmt::format(
                 "The log file cannot be written in the configuration folder chosen in Settings:\n\n{}\n\n"
                 "Configuration folder:\n{}\n\nClick 'Retry' to put the setting back and start in the "
                 "default folder {} ({} itself is left as it is)\nClick 'Exit' to close the program",
                 what, path, path_text(default_folder), path)) == Shell::Choice::Retry;
}

Result<Path> open_log_in_config_folder(Shell& shell) {
  for (;;) {
    const std::optional<Path> chosen = read_app_config_dir_override();
    const Path folder = get_app_config_dir();
    auto made = create_folders(folder / "logs");
    auto opened = made ? log::open_file(folder / "logs") : Result<>(fail(made.error()));
    if (opened) return folder;
    std::fprintf(stderr, "The configuration folder cannot be written: %s\n", opened.error().text().c_str());
    if (!chosen) {
      if (!ask_retry_config_folder(shell, opened.error(), folder)) return fail(opened.error());
    } else if (ask_put_back_config_folder(shell, opened.error(), folder, get_home_dir() / kAppFolderName)) {
      TRY(write_app_config_dir_override(std::nullopt));
    } else {
      return fail(opened.error());
    }
  }
}

bool ask_retry_config_folder(Shell& shell, const AppError& error, const Path& folder) {
  const std::string path = path_text(folder), what = config_folder_failure(error, path);
  const std::error_code cause = error.os_error();
  enum class Advice { FileInTheWay, ReadOnly, Full, Any };
  const Advice advice =
      cause == std::errc::not_a_directory || cause == std::errc::file_exists ? Advice::FileInTheWay
      : cause == std::errc::read_only_file_system || cause == std::errc::permission_denied ||
              cause == std::errc::operation_not_permitted
          ? Advice::ReadOnly
      : cause == std::errc::no_space_on_device ? Advice::Full
                                               : Advice::Any;
  if (is_chinese_locale()) {
    const char* said = advice == Advice::FileInTheWay
                           ? "该目录（或其上级目录）的位置上有一个文件：请把它移走或改名。"
                       : advice == Advice::ReadOnly ? "该目录不可写：请确认主目录不是只读的，且你有写入权限。"
                       : advice == Advice::Full     ? "磁盘已满：请腾出空间。"
                                                    : "请确认该目录可写，且磁盘未满。";
    return ask(shell, "无法写入配置目录",
               fmt::format("无法在配置目录中写入日志文件：\n\n{}\n\n配置目录：\n{}\n\n{}\n\n"
                           "点击「重试」重新尝试\n点击「退出」关闭程序",
                           what, path, said)) == Shell::Choice::Retry;
  }
  const char* said =
      advice == Advice::FileInTheWay
          ? "A file stands where the folder (or one above it) would be: move it away or rename it."
      : advice == Advice::ReadOnly
          ? "The folder cannot be written: make sure the home folder is not read-only and that "
            "you may write in it."
      : advice == Advice::Full ? "The disk is full: make room on it."
                               : "Make sure the folder can be written and the disk is not full.";
  return ask(shell, "Configuration Folder Not Writable",
             fmt::format("The log file cannot be written in the configuration folder:\n\n{}\n\nConfiguration "
                         "folder:\n{}\n\n{}\n\nClick 'Retry' to try again\nClick 'Exit' to close the program",
                         what, path, said)) == Shell::Choice::Retry;
}

bool ask_retry_database(Shell& shell, std::string_view error, const Path& database_file) {
  const std::string path = path_text(database_file);
  if (is_chinese_locale()) {
    return ask(shell, "数据库初始化失败",
               fmt::format("初始化数据库或迁移数据库结构时发生错误：\n\n{}\n\n数据库文件路径：\n{}\n\n"
                           "您的数据尚未丢失，应用不会自动删除数据库文件。\n"
                           "常见原因包括：数据库版本过新、文件损坏、权限不足、磁盘空间不足等。\n\n建议：\n"
                           "1) 先备份整个配置目录（包含 quilvane.db）\n"
                           "2) 如果提示\u201c数据库版本过新\u201d，请升级到更新版本\n"
                           "3) 如果刚升级出现异常，可回退旧版本导出/备份后再升级\n\n"
                           "点击「重试」重新尝试初始化\n点击「退出」关闭程序",
                           error, path)) == Shell::Choice::Retry;
  }
  return ask(shell, "Database Initialization Failed",
             fmt::format(
                 "An error occurred while initializing or migrating the database:\n\n{}\n\nDatabase file "
                 "path:\n{}\n\nYour data is NOT lost - the app will not delete the database "
                 "automatically.\nCommon causes include: newer database version, corrupted file, "
                 "permission issues, or low disk space.\n\nSuggestions:\n1) Back up the entire config "
                 "directory (including quilvane.db)\n2) If you see \u201cdatabase version is newer\u201d, "
                 "please upgrade Quilvane\n3) If this happened right after upgrading, consider rolling "
                 "back to export/backup then upgrade again\n\nClick 'Retry' to attempt initialization "
                 "again\nClick 'Exit' to close the program",
                 error, path)) == Shell::Choice::Retry;
}

bool ask_keep_damaged_database_aside(Shell& shell, std::string_view what, const Path& database_file,
                                     const std::optional<Path>& backup) {
  const std::string path = path_text(database_file);
  if (is_chinese_locale()) {
    const std::string then = backup ? fmt::format("然后从最新的备份恢复数据：\n{}", path_text(*backup))
                                    : std::string("没有可用的备份，将以空数据库启动。");
    return ask(shell, "数据库文件无法使用",
               fmt::format(
                   "数据库文件{}：\n{}\n\n点击「重试」将其保留为 {}.damaged-<时间>（不会删除），{}\n\n"
                   "点击「退出」关闭程序，文件保持原样。",
                   what, path, path, then)) == Shell::Choice::Retry;
  }
  const std::string then =
      backup ? fmt::format("and restore the newest backup:\n{}", path_text(*backup))
             : std::string("and start with an empty database: there is no backup to restore.");
  return ask(shell, "Database File Unusable",
             fmt::format("The database file {}:\n{}\n\nClick 'Retry' to keep it aside as {}.damaged-<time> "
                         "(nothing is deleted) {}\n\nClick 'Exit' to close the program and leave the file as "
                         "it is.",
                         what, path, path, then)) == Shell::Choice::Retry;
}

}  // namespace quilvane
