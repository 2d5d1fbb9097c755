#include "app/legacy_migration.h"

#include <cstdlib>
#include <string_view>

#include "app/startup_dialogs.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "settings/legacy_config_loader.h"
#include "store/settings_store.h"
#include "store/startup_status.h"

namespace quilvane {
namespace {

/// Set while the last import of the legacy file failed.
constexpr std::string_view kLegacyImportFailed = "legacy_config_import_failed";

}  // namespace

LegacyConfigData legacy_import_data(const MultiAppConfig& config) {
  LegacyConfigData data;
  data.providers = config.apps;
  data.mcp_servers = config.mcp.servers;
  MultiAppConfig sections = config;
  for (const AppType app : kAllApps) {
    if (const PromptConfig* prompts = sections.prompts.section(app); prompts && !prompts->prompts.empty()) {
      data.prompts[app_id(app)] = prompts->prompts;
    }
  }
  data.skill_repos = config.skills.repos;
  const CommonConfigSnippets& snippets = config.common_config_snippets;
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {
      {"claude", &snippets.claude},     {"codex", &snippets.codex},       {"gemini", &snippets.gemini},
      {"opencode", &snippets.opencode}, {"openclaw", &snippets.openclaw}, {"hermes", &snippets.hermes},
  };
  for (const auto& [app, snippet] : named) {
    if (*snippet) data.common_config_snippets[app] = *snippet;
  }
  return data;
}

bool legacy_config_present(const Path& config_dir) { return path_exists(config_dir / "config.json"); }

bool earlier_legacy_import_failed(Database& database) {
  return get_setting(database, kLegacyImportFailed).value_or(std::nullopt) == "true" &&
         legacy_config_import_needed(database).value_or(false);
}

MultiAppConfig load_legacy_config(Shell& shell) {
  log::info("检测到旧版配置文件，验证配置文件...");
  for (;;) {
    auto loaded = load_multi_app_config();
    if (loaded) {
      log::info("✓ 配置文件加载成功");
      return std::move(*loaded);
    }
    log::error("加载旧配置文件失败: {}", loaded.error());
    if (!ask_retry_legacy_config(shell, loaded.error().text())) {
      log::info("用户选择退出程序");
      std::_Exit(1);
    }
    log::info("用户选择重试加载配置文件");
  }
}

void import_legacy_config(Database& database, const Path& config_dir, const MultiAppConfig& legacy) {
  log::info("开始执行数据迁移...");
  if (auto imported = import_legacy_config_into_database(database, legacy_import_data(legacy)); !imported) {
    log::error("配置迁移失败: {}，将从现有配置导入", imported.error());
    if (auto noted = set_setting(database, kLegacyImportFailed, "true"); !noted) {
      log::warn("Could not note the failed legacy import: {}", noted.error());
    }
    return;
  }
  if (auto cleared = delete_setting(database, kLegacyImportFailed); !cleared) {
    log::warn("Could not clear the note of a failed legacy import: {}", cleared.error());
  }
  log::info("✓ 配置迁移成功");
  set_legacy_migration_done();
  if (auto archived = own_files::rename_file(config_dir / "config.json", config_dir / "config.json.migrated");
      !archived) {
    log::warn("归档旧配置文件失败: {}", archived.error());
    return;
  }
  log::info("✓ 旧配置已归档为 config.json.migrated");
}

}  // namespace quilvane
