// OpenClaw lists several providers side by side in `models.providers`: a switch adds one entry; the others
// stay.
#include "base/log.h"
#include "base/told_kinds.h"
#include "live/openclaw/openclaw_config.h"
#include "live/openclaw/openclaw_sections.h"
#include "platform/files.h"
#include "projection/live_projector.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

// Holds no state of its own: the `live/openclaw` functions do the work on the file, and this class
// decides which settings may be written, when a removal has nothing to do and which entries are
// worth importing.
class OpenClawProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  // A missing file is an error here, not an empty configuration, so a caller can tell "no file"
  // from "no providers".
  Result<Json> read_live(Files& files) override {
    if (!files.path_exists(get_openclaw_config_path())) {
      return fail(AppError::localized("openclaw.config.missing", "OpenClaw 配置文件不存在",
                                      "OpenClaw configuration file not found"));
    }
    return parse_openclaw_config(files);
  }

  Result<> write_live(Files& files, const Provider& provider) override {
    const Json& value = provider.settings_config;
    // Settings that fit the type are written as the struct serialised back to JSON, not as the
    // text the provider holds.
    if (auto typed = from_json<OpenClawProviderConfig>(value); typed) {
      TRY(upsert_openclaw_provider(files, provider.id, openclaw_provider_to_json(*typed)));
    } else {
      log::warn("Failed to parse OpenClaw provider config for '{}': {}", provider.id, typed.error());
      // Settings the type refuses are still written, unchanged, when they are an object with at
      // least one of the three members. An array, or an object with none of them, fails before the
      // file is touched.
      const JsonObject* object = value.if_object();
      if (!object ||
          !(object->contains("baseUrl") || object->contains("api") || object->contains("models"))) {
        return fail_told(Told::ProviderSettingsIncomplete, {app_id(AppType::OpenClaw), "baseUrl"},
                         "OpenClaw provider '{}' has invalid config structure for live config (must contain "
                         "'baseUrl', 'api', or 'models')",
                         provider.id);
      }
      TRY(upsert_openclaw_provider(files, provider.id, value));
      log::info("OpenClaw provider '{}' written as raw JSON to live config", provider.id);
      return {};
    }
    log::info("OpenClaw provider '{}' written to live config", provider.id);
    return {};
  }

  std::vector<Path> live_files() override { return {get_openclaw_config_path()}; }
  Result<std::vector<std::string>> live_provider_ids(Files& files) override {
    return member_keys(TRY(read_openclaw_providers(files)));
  }
  Result<JsonObject> live_provider_entries(Files& files) override { return read_openclaw_providers(files); }
  Result<> remove_live_provider(Files& files, std::string_view id) override {
    // No folder means nothing to remove, which counts as success. The test is on the folder, not
    // on the file.
    if (!files.path_exists(get_openclaw_dir())) {
      log::debug("OpenClaw config directory doesn't exist, skipping removal of '{}'", id);
      return {};
    }
    TRY(remove_openclaw_provider(files, id));
    log::info("OpenClaw provider '{}' removed from live config", id);
    return {};
  }
  // Stricter than `write_live`: an entry must fit the type and list at least one model, so one
  // written as raw JSON is not imported back. A refusal is logged and returned as false, not as an
  // error.
  bool imports_entry(std::string_view id, const Json& entry) override {
    auto typed = from_json<OpenClawProviderConfig>(entry);
    if (!typed) {
      log::warn("Failed to parse OpenClaw provider '{}': {}", id, typed.error());
      return false;
    }
    if (typed->models.empty()) {
      log::warn("Skipping OpenClaw provider '{}': no models defined", id);
      return false;
    }
    return true;
  }
  // An entry has no name of its own here, so its first model's `name` serves, or the id when that
  // is missing or not a text.
  std::string imported_name(std::string_view id, const Json& entry) override {
    const JsonView models = JsonView(entry)["models"];
    return std::string(models[std::size_t{0}]["name"].string().value_or(id));
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_openclaw_projector() { return std::make_unique<OpenClawProjector>(); }

}  // namespace quilvane
