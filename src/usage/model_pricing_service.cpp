/*
 * Keeps model-pricing.json and the model_pricing table in step: an edit goes into the file first
 * and is then applied to the table inside one savepoint. When prices were added or changed, the
 * logged requests they can price are backfilled; a failed backfill is logged and does not undo the
 * prices. The update, delete and sync-settings calls begin by applying the file as it stands, so
 * edits made directly in it are picked up first. The paths share a file mutex and the database
 * lock, taken in that order and released before a backfill.
 */
#include "usage/model_pricing_service.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "usage/cost_backfill.h"

namespace quilvane {

/// Applies the file to the table, after the built-in rows when `refresh_built_ins`; `changed_prices` is what
/// was inserted or changed, beside the deletions. The file is loaded first: while it cannot be, the table
/// keeps what it holds, so that no built-in row the user deleted comes back meanwhile.
Result<std::uint64_t> apply_pricing_file(Database& database, std::uint64_t& changed_prices,
                                         bool refresh_built_ins);

namespace {

/// Every read-modify-write of the file; taken before the database lock.
std::mutex& pricing_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// normalize_file() runs a binary search over the deleted ids and relies on this sorted,
// duplicate-free order. Trimming comes first, so that " a" and "a" become equal and a key of
// spaces is dropped as empty.
void normalize_keys(std::vector<std::string>& keys) {
  for (auto& key : keys) key = std::string(trim(key));
  std::erase_if(keys, [](const std::string& key) { return key.empty(); });
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void normalize_sync_config(ModelsDevSyncConfig& config) {
  normalize_keys(config.selected_model_keys);
  normalize_keys(config.excluded_common_model_keys);
  if (config.last_sync_error) {
    const std::string_view trimmed = trim(*config.last_sync_error);
    if (trimmed.empty()) {
      config.last_sync_error.reset();
    } else {
      // The shortened text is copied into a new string before the old one is replaced, since
      // `trimmed` still points into the old one.
      config.last_sync_error = std::string(take_chars(trimmed, 1000));
    }
  }
}

// One invalid entry fails the whole file. A deleted id wins over an entry with the same id, and of
// two entries with one id the later stays: prices 1 and then 2 for "a" leave only 2.
Result<> normalize_file(ModelPricingFile& file) {
  file.version = 1;
  normalize_sync_config(file.models_dev_sync);
  normalize_keys(file.deleted_model_ids);
  std::vector<ModelPricingInfo> models;
  for (const auto& entry : file.models) {
    ModelPricingInfo valid = TRY(validate_pricing_entry(entry));
    if (std::ranges::binary_search(file.deleted_model_ids, valid.model_id)) continue;
    std::erase_if(models, [&](const ModelPricingInfo& other) { return other.model_id == valid.model_id; });
    models.push_back(std::move(valid));
  }
  std::ranges::sort(models, {}, &ModelPricingInfo::model_id);
  file.models = std::move(models);
  return {};
}

// Returns the trimmed text as written, not the parsed number, so " 1.50 " is kept as "1.50". Zero
// passes.
Result<std::string> validate_price_text(std::string_view label, std::string_view text) {
  const std::string_view trimmed = trim(text);
  const auto value = Decimal::parse(trimmed);
  if (!value) {
    return fail(AppError::localized(
        "usage.invalidPrice", fmt::format("{} 价格无效: {} - {}", label, trimmed, "无效的十进制数"),
        fmt::format("{} price is invalid: {} - {}", label, trimmed, "invalid decimal")));
  }
  if (value->is_negative()) {
    return fail(AppError::localized("usage.invalidPrice",
                                    fmt::format("{} 价格必须为非负数: {}", label, trimmed),
                                    fmt::format("{} price must be non-negative: {}", label, trimmed)));
  }
  return std::string(trimmed);
}

/// Changes the file under its lock and applies it to the table; the rows whose prices were inserted or
/// changed. The caller chooses what to backfill.
template <class Change>
Result<std::uint64_t> change_file(Database& database, Change change) {
  {
    // The block ends the lock before apply_pricing_file() takes the same mutex, which is not
    // recursive. Nothing is written until the change and the normalising have succeeded, so a
    // refused change leaves the stored file alone.
    const std::scoped_lock lock(pricing_file_mutex());
    ModelPricingFile file = TRY(load_model_pricing_file(database.config_dir()));
    TRY(change(file));
    TRY(normalize_file(file));
    TRY(write_model_pricing_file(database.config_dir(), file));
  }
  std::uint64_t changed_prices = 0;
  TRY(apply_pricing_file(database, changed_prices, false));
  return changed_prices;
}

}  // namespace

Path model_pricing_file_path(const Path& config_dir) { return config_dir / "model-pricing.json"; }

// A missing file turns this read into a write, so the callers here hold pricing_file_mutex()
// around it. Normalising an existing file happens in memory and reaches the disk with the next
// write.
Result<ModelPricingFile> load_model_pricing_file(const Path& config_dir) {
  const Path path = model_pricing_file_path(config_dir);
  const auto text = TRY(read_text_file_if_exists(path));
  if (!text) {
    ModelPricingFile file;
    TRY(write_model_pricing_file(config_dir, file));
    return file;
  }
  auto parsed = from_json_text<ModelPricingFile>(*text);
  if (!parsed) return fail(AppError::json(path, parsed.error()));
  // Checked before normalize_file(), which sets the version to 1: a file of version 2 would
  // otherwise lose its number at the next write.
  if (parsed->version > 1) {
    return fail(AppError::config(
        fmt::format("model-pricing.json version {} is newer than supported version {}", parsed->version, 1)));
  }
  TRY(normalize_file(*parsed));
  return std::move(*parsed);
}

Result<> write_model_pricing_file(const Path& config_dir, const ModelPricingFile& file) {
  JsonObject object = to_json(file).as_object();
  // Absent values are written as null, so the file shows every setting.
  auto& sync = object["modelsDevSync"].as_object();
  if (!sync.contains("lastSyncAt")) sync["lastSyncAt"] = nullptr;
  if (!sync.contains("lastSyncError")) sync["lastSyncError"] = nullptr;
  return own_files::write_file_atomically(model_pricing_file_path(config_dir),
                                          write_json_pretty(object) + "\n");
}

Result<ModelPricingInfo> validate_pricing_entry(const ModelPricingInfo& entry) {
  ModelPricingInfo valid;
  valid.model_id = std::string(trim(entry.model_id));
  valid.display_name = std::string(trim(entry.display_name));
  if (valid.model_id.empty()) {
    return fail(AppError::localized("usage.modelIdRequired", "模型 ID 不能为空", "Model ID is required"));
  }
  if (valid.display_name.empty()) {
    return fail(
        AppError::localized("usage.displayNameRequired", "显示名称不能为空", "Display name is required"));
  }
  valid.input_cost_per_million = TRY(validate_price_text("input_cost", entry.input_cost_per_million));
  valid.output_cost_per_million = TRY(validate_price_text("output_cost", entry.output_cost_per_million));
  valid.cache_read_cost_per_million =
      TRY(validate_price_text("cache_read_cost", entry.cache_read_cost_per_million));
  valid.cache_creation_cost_per_million =
      TRY(validate_price_text("cache_creation_cost", entry.cache_creation_cost_per_million));
  return valid;
}

namespace {

Result<std::uint64_t> sync_pricing(Database& database, bool refresh_built_ins) {
  std::uint64_t changed_prices = 0;
  const std::uint64_t changed = TRY(apply_pricing_file(database, changed_prices, refresh_built_ins));
  // Deletions alone bring no new price and start no backfill. A failure is only logged because the
  // prices are already applied, and rows left without a positive cost remain candidates for a
  // later run.
  if (changed_prices > 0) {
    if (auto filled = backfill_all_usage_costs(database); !filled) {
      log::warn("本地模型定价同步后回填历史用量成本失败: {}", filled.error());
    }
  }
  return changed;
}

}  // namespace

Result<std::uint64_t> apply_model_pricing_sync(Database& database) { return sync_pricing(database, false); }

Result<std::uint64_t> refresh_model_pricing(Database& database) { return sync_pricing(database, true); }

Result<std::uint64_t> apply_pricing_file(Database& database, std::uint64_t& changed_prices,
                                         bool refresh_built_ins) {
  const std::scoped_lock file_lock(pricing_file_mutex());
  const ModelPricingFile file = TRY(load_model_pricing_file(database.config_dir()));
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  auto savepoint = TRY(sql::Savepoint::begin(connection, "model_pricing_sync"));
  // The seed goes first, so that the file's prices overwrite the built-in ones and the deletions
  // below remove built-in rows just put back.
  if (refresh_built_ins) TRY(refresh_model_pricing_seed(connection));
  std::uint64_t changed = 0;
  for (const auto& model : file.models) {
    // The WHERE clause keeps an identical row from counting as a change: three entries of which
    // one has a new output price add 1, and a second run adds 0. IS NOT also catches a NULL
    // column, where <> would yield NULL and skip the update.
    auto updated = connection.execute(
        "INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, output_cost_per_million, "
        "cache_read_cost_per_million, cache_creation_cost_per_million) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(model_id) DO UPDATE SET display_name = excluded.display_name, input_cost_per_million = "
        "excluded.input_cost_per_million, output_cost_per_million = excluded.output_cost_per_million, "
        "cache_read_cost_per_million = excluded.cache_read_cost_per_million, cache_creation_cost_per_million "
        "= "
        "excluded.cache_creation_cost_per_million WHERE display_name IS NOT excluded.display_name OR "
        "input_cost_per_million IS NOT excluded.input_cost_per_million OR output_cost_per_million IS NOT "
        "excluded.output_cost_per_million OR cache_read_cost_per_million IS NOT "
        "excluded.cache_read_cost_per_million "
        "OR cache_creation_cost_per_million IS NOT excluded.cache_creation_cost_per_million",
        model.model_id, model.display_name, model.input_cost_per_million, model.output_cost_per_million,
        model.cache_read_cost_per_million, model.cache_creation_cost_per_million);
    if (!updated)
      return fail(AppError::database(fmt::format("更新模型定价失败: {}", updated.error().detail())));
    changed += static_cast<std::uint64_t>(*updated);
  }
  // Taken before the deletions: when a refresh puts back a built-in row and the loop below removes
  // it again, `changed` rises by 1 but `changed_prices` does not, so no backfill is started for
  // it.
  changed_prices = changed;
  for (const auto& id : file.deleted_model_ids) {
    auto deleted = connection.execute("DELETE FROM model_pricing WHERE model_id = ?1", id);
    if (!deleted)
      return fail(AppError::database(fmt::format("删除模型定价失败: {}", deleted.error().detail())));
    changed += static_cast<std::uint64_t>(*deleted);
  }
  TRY(savepoint.release());
  return changed;
}

Result<std::vector<ModelPricingInfo>> get_model_pricing(Database& database) {
  log::info("获取模型定价列表");
  // The refresh takes and releases the database lock itself, so the lock for the query is taken
  // only afterwards.
  TRY(refresh_model_pricing(database));
  auto lock = database.lock();
  auto statement =
      TRY(lock->prepare("SELECT model_id, display_name, input_cost_per_million, output_cost_per_million, "
                        "cache_read_cost_per_million, "
                        "cache_creation_cost_per_million FROM model_pricing ORDER BY display_name"));
  std::vector<ModelPricingInfo> prices;
  while (TRY(statement.step())) {
    // The braces fill ModelPricingInfo by position, so the SELECT list and the struct's members
    // must keep the same order.
    prices.push_back({TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)),
                      TRY(statement.text(3)), TRY(statement.text(4)), TRY(statement.text(5))});
  }
  log::info("成功获取 {} 条模型定价数据", prices.size());
  return prices;
}

namespace {

/// Both update commands: the batch backfills every unpriced row, a single update only the rows its model can
/// price.
Result<std::uint64_t> update_prices(Database& database, std::vector<ModelPricingInfo> entries,
                                    bool backfill_all) {
  if (entries.empty()) return 0;
  std::vector<ModelPricingInfo> valid;
  // The whole batch is validated before the file is touched, so one bad entry refuses them all.
  for (const auto& entry : entries) valid.push_back(TRY(validate_pricing_entry(entry)));
  // Edits already waiting in the file are applied and backfilled here. Left to change_file(), they
  // would be counted into `changed`, and a single update would not backfill the rows of those
  // other models.
  TRY(apply_model_pricing_sync(database));
  std::vector<std::string> ids;
  // The ids are copied now because the lambda below moves the entries out of `valid`.
  for (const auto& entry : valid) ids.push_back(entry.model_id);
  const std::uint64_t changed = TRY(change_file(database, [&](ModelPricingFile& file) -> Result<> {
    for (auto& entry : valid) {
      // Without this, normalize_file() would drop the new entry again as deleted.
      std::erase(file.deleted_model_ids, entry.model_id);
      std::erase_if(file.models,
                    [&](const ModelPricingInfo& other) { return other.model_id == entry.model_id; });
      file.models.push_back(std::move(entry));
    }
    return {};
  }));
  if (changed == 0) return 0;
  if (backfill_all) {
    if (auto filled = backfill_all_usage_costs(database); !filled)
      log::warn("批量更新模型定价后回填历史用量成本失败: {}", filled.error());
  } else {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids) {
      if (auto filled = backfill_usage_costs_for_model(database, id); !filled)
        log::warn("模型定价更新后回填历史用量成本失败 (model_id={}): {}", id, filled.error());
    }
  }
  return changed;
}

}  // namespace

Result<> update_model_pricing(Database& database, ModelPricingInfo entry) {
  TRY(update_prices(database, {std::move(entry)}, false));
  return {};
}

Result<std::uint64_t> update_model_pricing_batch(Database& database, std::vector<ModelPricingInfo> entries) {
  return update_prices(database, std::move(entries), true);
}

Result<> delete_model_pricing(Database& database, std::string_view model_id) {
  const std::string id(trim(model_id));
  if (id.empty())
    return fail(AppError::localized("usage.modelIdRequired", "模型 ID 不能为空", "Model ID is required"));
  // The count from change_file() is ignored below, so edits waiting in the file must get their
  // backfill now.
  TRY(apply_model_pricing_sync(database));
  TRY(change_file(database, [&](ModelPricingFile& file) -> Result<> {
    std::erase_if(file.models, [&](const ModelPricingInfo& entry) { return entry.model_id == id; });
    // Recorded even when the file had no entry for it: a built-in row may exist only in the table,
    // and without this mark the next refresh would put it back. normalize_file() merges repeated
    // ids.
    file.deleted_model_ids.push_back(id);
    return {};
  }));
  log::info("已删除模型定价: {}", model_id);
  return {};
}

Result<ModelsDevSyncState> get_models_dev_sync_config(Database& database) {
  TRY(apply_model_pricing_sync(database));
  const std::scoped_lock lock(pricing_file_mutex());
  ModelPricingFile file = TRY(load_model_pricing_file(database.config_dir()));
  return ModelsDevSyncState{std::move(file.models_dev_sync),
                            path_text(model_pricing_file_path(database.config_dir()))};
}

// Replaces the settings as a whole, the last sync time and error included, and keeps the models
// and deleted ids just loaded. The table holds none of these settings, so no second sync follows.
Result<> save_models_dev_sync_config(Database& database, ModelsDevSyncConfig config) {
  TRY(apply_model_pricing_sync(database));
  const std::scoped_lock lock(pricing_file_mutex());
  ModelPricingFile file = TRY(load_model_pricing_file(database.config_dir()));
  normalize_sync_config(config);
  file.models_dev_sync = std::move(config);
  return write_model_pricing_file(database.config_dir(), file);
}

Result<> record_models_dev_sync_result(Database& database, std::optional<std::int64_t> synced_at,
                                       std::optional<std::string> error) {
  TRY(apply_model_pricing_sync(database));
  const std::scoped_lock lock(pricing_file_mutex());
  ModelPricingFile file = TRY(load_model_pricing_file(database.config_dir()));
  // An absent time keeps the old one, while an absent error clears the old one. With 500 stored,
  // no time and "timeout" leave 500 beside the error; 900 and no error leave 900 alone.
  if (synced_at) file.models_dev_sync.last_sync_at = synced_at;
  file.models_dev_sync.last_sync_error = std::move(error);
  normalize_sync_config(file.models_dev_sync);
  return write_model_pricing_file(database.config_dir(), file);
}

}  // namespace quilvane
