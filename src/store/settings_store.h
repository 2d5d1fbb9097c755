// The database's key-value table: generic access, and the keys that have a fixed form and a default.
#pragma once

#include <optional>
#include <string>

#include "model/app_type.h"
#include "model/log_config.h"
#include "model/proxy_config.h"
#include "store/database.h"

namespace quilvane {

Result<std::optional<std::string>> get_setting(Database& database, std::string_view key);
Result<> set_setting(Database& database, std::string_view key, std::string_view value);
Result<> delete_setting(Database& database, std::string_view key);
/// Sets `key` and deletes `deleted` in one step.
Result<> set_setting_deleting(Database& database, std::string_view key, std::string_view value,
                              std::string_view deleted);
/// True only for "1" or "true".
Result<bool> get_bool_setting(Database& database, std::string_view key);

/// `scope` is an app id.
Result<std::optional<std::string>> get_current_profile_id(Database& database, std::string_view scope);
Result<> set_current_profile_id(Database& database, std::string_view scope,
                                std::optional<std::string_view> profile_id);

/// A common-config snippet is kept per app, and per OpenCode plugin category ("omo", "omo-slim"): `scope` is
/// the app's id or the category.
Result<std::optional<std::string>> load_common_config_snippet(Database& database, std::string_view scope);
/// An empty snippet is stored; none deletes the key.
Result<> save_common_config_snippet(Database& database, std::string_view scope,
                                    std::optional<std::string_view> snippet);
Result<bool> is_common_config_snippet_cleared(Database& database, std::string_view scope);
Result<> set_common_config_snippet_cleared(Database& database, std::string_view scope, bool cleared);
Result<bool> common_config_snippet_never_set(Database& database, std::string_view scope);

inline Result<std::optional<std::string>> load_common_config_snippet(Database& database, AppType app) {
  return load_common_config_snippet(database, app_id(app));
}
inline Result<> save_common_config_snippet(Database& database, AppType app,
                                           std::optional<std::string_view> snippet) {
  return save_common_config_snippet(database, app_id(app), snippet);
}
inline Result<bool> is_common_config_snippet_cleared(Database& database, AppType app) {
  return is_common_config_snippet_cleared(database, app_id(app));
}
inline Result<> set_common_config_snippet_cleared(Database& database, AppType app, bool cleared) {
  return set_common_config_snippet_cleared(database, app_id(app), cleared);
}
inline Result<bool> common_config_snippet_never_set(Database& database, AppType app) {
  return common_config_snippet_never_set(database, app_id(app));
}
Result<bool> common_config_legacy_migration_flag(Database& database);

/// A blank URL deletes the key; any other is stored trimmed.
Result<> save_global_proxy_url(Database& database, std::optional<std::string_view> url);

Result<LogConfig> load_log_config(Database& database);
Result<> write_log_config_setting(Database& database, const LogConfig& config);
Result<OptimizerConfig> load_optimizer_config(Database& database);
Result<> write_optimizer_config_setting(Database& database, const OptimizerConfig& config);
Result<RectifierConfig> load_rectifier_config(Database& database);
Result<> write_rectifier_config_setting(Database& database, const RectifierConfig& config);
Result<CopilotOptimizerConfig> load_copilot_optimizer_config(Database& database);
Result<> write_copilot_optimizer_config_setting(Database& database, const CopilotOptimizerConfig& config);

}  // namespace quilvane
