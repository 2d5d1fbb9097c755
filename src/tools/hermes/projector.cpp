// Hermes lists several providers side by side in `custom_providers`: a switch adds one entry; the others
// stay.
#include "base/log.h"
#include "live/hermes/hermes_config.h"
#include "live/hermes/hermes_sections.h"
#include "platform/files.h"
#include "projection/live_projector.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

class HermesProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  Result<Json> read_live(Files& files) override {
    // A missing file is an error of its own rather than an empty config, so a caller can tell "no
    // file" from "nothing set".
    if (!files.path_exists(get_hermes_config_path())) {
      return fail(AppError::localized("hermes.config.missing", "Hermes 配置文件不存在",
                                      "Hermes configuration file not found"));
    }
    return read_hermes_config_yaml(files);
  }

  // The provider's id names the entry, so writing the same provider again updates that entry. The
  // log line is reached only when the write succeeded.
  Result<> write_live(Files& files, const Provider& provider) override {
    TRY(upsert_hermes_custom_provider(files, provider.id, provider.settings_config));
    log::debug("Hermes provider '{}' written to live config", provider.id);
    return {};
  }

  // A step apart from `write_live`: that one puts the provider's entry in place, this one writes
  // Hermes' model from the same provider.
  Result<> apply_defaults(Files& files, const Provider& provider) override {
    TRY(write_hermes_model_from_provider(files, provider.id, provider.settings_config));
    return {};
  }

  std::vector<Path> live_files() override { return {get_hermes_config_path()}; }
  // The ids are the keys of the mapping `live_provider_entries` returns, so both answer from the
  // same reading of the file.
  Result<std::vector<std::string>> live_provider_ids(Files& files) override {
    return member_keys(TRY(read_hermes_providers(files)));
  }
  Result<JsonObject> live_provider_entries(Files& files) override { return read_hermes_providers(files); }
  Result<> remove_live_provider(Files& files, std::string_view id) override {
    // No folder means no entry to remove, which is success. Only the folder is tested here; the
    // config file itself is left to the call below.
    if (!files.path_exists(get_hermes_dir())) {
      log::debug("Hermes config directory doesn't exist, skipping removal of '{}'", id);
      return {};
    }
    TRY(remove_hermes_custom_provider(files, id));
    log::info("Hermes provider '{}' removed from live config", id);
    return {};
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_hermes_projector() { return std::make_unique<HermesProjector>(); }

}  // namespace quilvane
