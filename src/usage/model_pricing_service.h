// The user's own prices: kept in `model-pricing.json` beside the database, applied over the built-in rows
// of the price table, and the settings of the front end's catalogue sync stored with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/record.h"
#include "base/result.h"
#include "usage/pricing.h"

namespace quilvane {

class Database;

struct ModelsDevSyncConfig {
  bool auto_sync_enabled = false;
  bool include_common_models = true;
  std::vector<std::string> selected_model_keys;
  std::vector<std::string> excluded_common_model_keys;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_sync_error;

  static constexpr auto fields =
      record("ModelsDevSyncConfig", defaulted("autoSyncEnabled", &ModelsDevSyncConfig::auto_sync_enabled),
             defaulted("includeCommonModels", &ModelsDevSyncConfig::include_common_models),
             defaulted("selectedModelKeys", &ModelsDevSyncConfig::selected_model_keys),
             defaulted("excludedCommonModelKeys", &ModelsDevSyncConfig::excluded_common_model_keys),
             defaulted("lastSyncAt", &ModelsDevSyncConfig::last_sync_at),
             defaulted("lastSyncError", &ModelsDevSyncConfig::last_sync_error));
};

struct ModelPricingFile {
  std::uint32_t version = 1;
  ModelsDevSyncConfig models_dev_sync;
  std::vector<ModelPricingInfo> models;
  std::vector<std::string> deleted_model_ids;

  static constexpr auto fields = record("ModelPricingFile", defaulted("version", &ModelPricingFile::version),
                                        defaulted("modelsDevSync", &ModelPricingFile::models_dev_sync),
                                        defaulted("models", &ModelPricingFile::models),
                                        defaulted("deletedModelIds", &ModelPricingFile::deleted_model_ids));
};

struct ModelsDevSyncState {
  ModelsDevSyncConfig config;
  std::string config_path;

  static constexpr auto fields = record("ModelsDevSyncState", required("config", &ModelsDevSyncState::config),
                                        required("configPath", &ModelsDevSyncState::config_path));
};

Path model_pricing_file_path(const Path& config_dir);
/// Creates the file with defaults when missing; normalises what it reads.
Result<ModelPricingFile> load_model_pricing_file(const Path& config_dir);
Result<> write_model_pricing_file(const Path& config_dir, const ModelPricingFile& file);

/// The entry with its texts trimmed, or the localized error naming what is wrong.
Result<ModelPricingInfo> validate_pricing_entry(const ModelPricingInfo& entry);

/// Applies the file to the price table; the number of rows inserted, changed or deleted.
Result<std::uint64_t> apply_model_pricing_sync(Database& database);
/// Puts the built-in rows back where they are missing and applies the file over them, in one step; while the
/// file cannot be loaded nothing changes, and that is the error.
Result<std::uint64_t> refresh_model_pricing(Database& database);

/// Ordered by display name.
Result<std::vector<ModelPricingInfo>> get_model_pricing(Database& database);
Result<> update_model_pricing(Database& database, ModelPricingInfo entry);
/// The number of table rows that changed.
Result<std::uint64_t> update_model_pricing_batch(Database& database, std::vector<ModelPricingInfo> entries);
Result<> delete_model_pricing(Database& database, std::string_view model_id);

Result<ModelsDevSyncState> get_models_dev_sync_config(Database& database);
Result<> save_models_dev_sync_config(Database& database, ModelsDevSyncConfig config);
Result<> record_models_dev_sync_result(Database& database, std::optional<std::int64_t> synced_at,
                                       std::optional<std::string> error);

}  // namespace quilvane
