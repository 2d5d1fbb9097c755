/*
 * Decides which folder holds the program's files, from an override kept in a JSON store, a default
 * below the home directory or an older place below $HOME. Loading the override checks its folder
 * and puts it in force under a mutex; get_app_config_dir looks only at that value, so
 * read_app_config_dir_override has to run before a stored override counts. Writing saves the store
 * and then loads it the same way. The pinned directory is separate and ignores the override.
 */
#include "settings/app_directory.h"

#include <atomic>
#include <mutex>

#include "base/app_identity.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "platform/write_plan.h"

namespace quilvane {
namespace {

constexpr std::string_view kOverrideKey = "app_config_dir_override";

// Guards override_in_force alone; the store is read and written without it.
std::mutex override_mutex;
std::optional<Path> override_in_force;

/// Without a lock, since the crash handler reads it.
std::atomic<const Path*> pinned_directory = nullptr;

/// Outside the configuration directory, since it tells where that is.
Path override_store_path() { return user_config_dir() / kAppIdentifier / "app_paths.json"; }

// A missing store is an empty object, but an unreadable one is a failure, which keeps the writer
// from replacing it.
Result<JsonObject> load_override_store() {
  if (!path_exists(override_store_path())) return JsonObject();
  return read_json_file_typed<JsonObject>(override_store_path());
}

std::optional<Path> load_override() {
  const Result<JsonObject> store = load_override_store();
  if (!store) {
    log::warn("无法创建 Store: {}", store.error());
    return std::nullopt;
  }
  const JsonView value = member(*store, kOverrideKey);
  if (value.exists() && !value.is_string()) log::warn("Store 中的 {} 类型不正确，应为字符串", kOverrideKey);
  const std::optional<std::string_view> text = non_blank(value.string());
  if (!text) return std::nullopt;

  Path directory = expand_tilde(*text);
  // The entry stays in the store, so it counts again at a later load once the folder is back.
  if (!path_exists(directory)) {
    log::warn("Store 中配置的 app_config_dir 不存在: {}\n将使用默认路径。", directory);
    return std::nullopt;
  }
  log::info("使用 Store 中的 app_config_dir: {}", directory);
  return directory;
}

/// A folder the program can start in: one that is there, else one made now. A file, or a place below one,
/// would stop the next start, so it is refused, in both languages, and nothing is stored.
Result<> check_override_folder(const Path& directory) {
  const std::string path = path_text(directory);
  if (path_exists(directory) && !is_folder(directory)) {
    return fail(AppError::localized(
        "config_dir_not_folder", fmt::format("配置目录未保存：{} 是一个文件，不是目录。", path),
        fmt::format("The configuration folder was not saved: {} is a file, not a folder.", path)));
  }
  // A place below a file passes the check above, because the path itself does not exist, and is
  // refused here when the folder cannot be made.
  if (auto made = create_folders(directory); !made) {
    const std::error_code cause = made.error().os_error();
    const std::string why = cause ? cause.message() : made.error().text();
    return fail(AppError::localized(
        "config_dir_not_made", fmt::format("配置目录未保存：无法创建目录 {}（{}）。", path, why),
        fmt::format("The configuration folder was not saved: the folder {} cannot be made ({}).", path,
                    why)));
  }
  return {};
}

}  // namespace

Path get_app_config_dir() {
  {
    const std::lock_guard lock(override_mutex);
    // Copied while the lock is held, since another thread may replace the value.
    if (override_in_force) return *override_in_force;
  }
  Path default_directory = get_home_dir() / kAppFolderName;
  // The database file decides, not the folder: one here wins over an older one, and if neither
  // place has one the default is used.
  if (path_exists(default_directory / kDatabaseFileName)) return default_directory;
  // An older version kept its database below $HOME. A test home must never reach the real one.
  if (test_home_dir()) return default_directory;
  if (const std::optional<Path> home = get_env_path("HOME")) {
    Path legacy = *home / kAppFolderName;
    if (path_exists(legacy / kDatabaseFileName)) {
      log::info("Detected v3.10.3 legacy database at {}, using it instead of {}", legacy, default_directory);
      return legacy;
    }
  }
  return default_directory;
}

Path config_json_path() { return get_app_config_dir() / "config.json"; }

void pin_default_app_config_dir(const Path& directory) {
  // Initialised by the first call only; later calls store the same pointer again. The path is
  // never freed, so the pointer stays good until the process ends.
  static const Path* const first = new Path(directory);
  pinned_directory = first;
}

Path get_default_app_config_dir() {
  const Path* pinned = pinned_directory;
  return pinned ? *pinned : get_home_dir() / kAppFolderName;
}

std::optional<Path> read_app_config_dir_override() {
  std::optional<Path> directory = load_override();
  const std::lock_guard lock(override_mutex);
  // An absent value is assigned as well and so ends an earlier override.
  return override_in_force = std::move(directory);
}

Result<> write_app_config_dir_override(std::optional<std::string_view> directory) {
  JsonObject store = TRY(with_context(load_override_store(), "创建 Store 失败"));
  if (const auto text = non_blank(directory)) {
    // Checked before the store is touched, with the tilde expanded; the text itself is stored
    // unexpanded and is expanded anew at each load.
    TRY(check_override_folder(expand_tilde(*text)));
    store[kOverrideKey] = *text;
    log::info("已将 app_config_dir 写入 Store: {}", *text);
  } else {
    remove_member(store, kOverrideKey);
    log::info("已从 Store 中删除 app_config_dir 配置");
  }
  Files no_plan;  // the program's own store
  TRY(with_context(write_json_file(no_plan, override_store_path(), store), "保存 Store 失败"));
  // Puts the new value in force at once, so the next get_app_config_dir call follows it without a
  // restart.
  read_app_config_dir_override();
  return {};
}

}  // namespace quilvane
