#include "live/file_backups.h"

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "settings/app_directory.h"
#include "settings/settings_store.h"

namespace quilvane {
namespace {

Path free_backup_name(Files& files, const Path& folder, std::string_view prefix, std::string_view extension) {
  const std::string stamp = format_local_time(now(), "%Y%m%d_%H%M%S");
  Path candidate = folder / fmt::format("{}_{}{}", prefix, stamp, extension);
  for (int counter = 1; files.path_exists(candidate); ++counter) {
    candidate = folder / fmt::format("{}_{}_{}{}", prefix, stamp, counter, extension);
  }
  return candidate;
}

Result<> prune_backups(Files& files, const Path& folder,
                       std::initializer_list<std::string_view> kept_extensions, std::string_view label) {
  const std::size_t retain = settings_store().get_backup_retain_count();
  std::vector<std::pair<std::filesystem::file_time_type, Path>> backups;
  for (Path& entry : TRY(list_folder(folder))) {
    const std::string extension = entry.extension().string();
    if (extension.empty() || !is_one_of(std::string_view(extension).substr(1), kept_extensions)) continue;
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(entry, error);
    backups.emplace_back(error ? std::filesystem::file_time_type::min() : modified, std::move(entry));
  }
  if (backups.size() <= retain) return {};
  // The listing is in name order; equal times keep it.
  std::vector<std::size_t> order(backups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return backups[a].first != backups[b].first ? backups[a].first < backups[b].first : a < b;
  });
  for (std::size_t i = 0; i < backups.size() - retain; ++i) {
    const Path& oldest = backups[order[i]].second;
    if (auto removed = files.delete_file(oldest); !removed) {
      log::warn("Failed to remove old {} config backup {}: {}", label, path_text(oldest), removed.error());
    }
  }
  return {};
}

}  // namespace

Path tool_backup_dir(std::string_view tool) { return get_app_config_dir() / "backups" / tool; }

Result<Path> write_pruned_backup(Files& files, const Path& folder, std::string_view prefix,
                                 std::string_view extension,
                                 std::initializer_list<std::string_view> kept_extensions,
                                 std::string_view label, std::string_view text) {
  TRY(create_folders(folder));
  Path backup = free_backup_name(files, folder, prefix, extension);
  TRY(files.write_file_atomically(backup, text));
  TRY(prune_backups(files, folder, kept_extensions, label));
  return backup;
}

}  // namespace quilvane
