#include "store/settings_store.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {
namespace {

constexpr std::string_view kGet = "SELECT value FROM settings WHERE key = ?1";

template <class T>
Result<T> load_record(Database& database, std::string_view key, std::string_view what) {
  const std::optional<std::string> stored = TRY(get_setting(database, key));
  if (!stored) return T{};
  auto record = from_json_text<T>(*stored);
  if (!record) return fail(AppError::database(fmt::format("解析{}失败: {}", what, record.error())));
  return std::move(*record);
}

template <class T>
Result<> write_record(Database& database, std::string_view key, const T& record) {
  return set_setting(database, key, write_json(to_json(record)));
}

}  // namespace

Result<std::optional<std::string>> get_setting(Database& database, std::string_view key) {
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare(kGet));
  statement.bind_all(key);
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(statement.text(0));
}

Result<> set_setting(Database& database, std::string_view key, std::string_view value) {
  auto lock = database.lock();
  TRY(lock->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
  return {};
}

Result<> delete_setting(Database& database, std::string_view key) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM settings WHERE key = ?1", key));
  return {};
}

Result<> set_setting_deleting(Database& database, std::string_view key, std::string_view value,
                              std::string_view deleted) {
  auto lock = database.lock();
  sql::Transaction transaction = TRY(sql::Transaction::begin(lock.connection()));
  TRY(lock->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
  TRY(lock->execute("DELETE FROM settings WHERE key = ?1", deleted));
  return transaction.commit();
}

Result<bool> get_bool_setting(Database& database, std::string_view key) {
  const auto value = TRY(get_setting(database, key));
  return value && is_one_of(*value, {"1", "true"});
}

Result<std::optional<std::string>> get_current_profile_id(Database& database, std::string_view scope) {
  return get_setting(database, fmt::format("current_profile_id_{}", scope));
}

Result<> set_current_profile_id(Database& database, std::string_view scope,
                                std::optional<std::string_view> profile_id) {
  const std::string key = fmt::format("current_profile_id_{}", scope);
  return profile_id ? set_setting(database, key, *profile_id) : delete_setting(database, key);
}

Result<std::optional<std::string>> load_common_config_snippet(Database& database, std::string_view scope) {
  return get_setting(database, fmt::format("common_config_{}", scope));
}

Result<> save_common_config_snippet(Database& database, std::string_view scope,
                                    std::optional<std::string_view> snippet) {
  const std::string key = fmt::format("common_config_{}", scope);
  return snippet ? set_setting(database, key, *snippet) : delete_setting(database, key);
}

Result<bool> is_common_config_snippet_cleared(Database& database, std::string_view scope) {
  return TRY(get_setting(database, fmt::format("common_config_{}_cleared", scope))) == "true";
}

Result<> set_common_config_snippet_cleared(Database& database, std::string_view scope, bool cleared) {
  const std::string key = fmt::format("common_config_{}_cleared", scope);
  return cleared ? set_setting(database, key, "true") : delete_setting(database, key);
}

Result<bool> common_config_snippet_never_set(Database& database, std::string_view scope) {
  if (TRY(load_common_config_snippet(database, scope))) return false;
  return !TRY(is_common_config_snippet_cleared(database, scope));
}

Result<bool> common_config_legacy_migration_flag(Database& database) {
  return TRY(get_setting(database, "common_config_legacy_migrated_v1")) == "true";
}

Result<> save_global_proxy_url(Database& database, std::optional<std::string_view> url) {
  const std::string_view trimmed = url ? trim(*url) : std::string_view();
  return trimmed.empty() ? delete_setting(database, "global_proxy_url")
                         : set_setting(database, "global_proxy_url", trimmed);
}

Result<LogConfig> load_log_config(Database& database) {
  return load_record<LogConfig>(database, "log_config", "日志配置");
}
Result<> write_log_config_setting(Database& database, const LogConfig& config) {
  return write_record(database, "log_config", config);
}
Result<OptimizerConfig> load_optimizer_config(Database& database) {
  return load_record<OptimizerConfig>(database, "optimizer_config", "优化器配置");
}
Result<> write_optimizer_config_setting(Database& database, const OptimizerConfig& config) {
  return write_record(database, "optimizer_config", config);
}
Result<RectifierConfig> load_rectifier_config(Database& database) {
  return load_record<RectifierConfig>(database, "rectifier_config", "整流器配置");
}
Result<> write_rectifier_config_setting(Database& database, const RectifierConfig& config) {
  return write_record(database, "rectifier_config", config);
}
Result<CopilotOptimizerConfig> load_copilot_optimizer_config(Database& database) {
  return load_record<CopilotOptimizerConfig>(database, "copilot_optimizer_config", " Copilot 优化器配置");
}
Result<> write_copilot_optimizer_config_setting(Database& database, const CopilotOptimizerConfig& config) {
  return write_record(database, "copilot_optimizer_config", config);
}

}  // namespace quilvane
