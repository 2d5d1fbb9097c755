// OpenCode lists several providers side by side in its `provider` section: a switch adds one entry; the
// others stay.
#include "base/log.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "live/opencode/opencode_config.h"
#include "platform/files.h"
#include "projection/live_projector.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

class OpenCodeProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  Result<Json> read_live(Files& files) override {
    if (!files.path_exists(get_opencode_config_path())) {
      return fail(AppError::localized("opencode.config.missing", "OpenCode 配置文件不存在",
                                      "OpenCode configuration file not found"));
    }
    return Json(TRY(read_opencode_config(files)));
  }

  /// The entry goes in as the user gave it: a typed round trip would drop keys OpenCode knows and we do not.
  Result<> write_live(Files& files, const Provider& provider) override {
    Json value = provider.settings_config;
    if (value.is_object() &&
        (value.as_object().contains("$schema") || value.as_object().contains("provider"))) {
      log::warn(
          "OpenCode provider '{}' has full config structure in settings_config, attempting to extract "
          "fragment",
          provider.id);
      if (const JsonView inner = JsonView(value)["provider"][provider.id]; inner.is_object())
        value = inner.copy();
    }
    // OpenCode names the entry by its `name`, else by its id: the provider's own name, when the entry has
    // none.
    if (JsonObject* entry = value.if_object(); entry && !is_blank(provider.name)) {
      const JsonView name = JsonView(value)["name"];
      if (!name.exists() || (name.string() && is_blank(*name.string()))) (*entry)["name"] = provider.name;
    }
    if (auto typed = from_json<OpenCodeProviderConfig>(value); !typed) {
      log::warn("Failed to parse OpenCode provider config for '{}': {}", provider.id, typed.error());
      if (!value.is_object() ||
          !(value.as_object().contains("npm") || value.as_object().contains("options"))) {
        return fail_told(Told::ProviderSettingsIncomplete, {app_id(AppType::OpenCode), "npm"},
                         "OpenCode provider '{}' has invalid config structure for live config (must contain "
                         "'npm' or 'options')",
                         provider.id);
      }
      TRY(upsert_opencode_provider(files, provider.id, value));
      log::info("OpenCode provider '{}' written as raw JSON to live config", provider.id);
      return {};
    }
    TRY(upsert_opencode_provider(files, provider.id, value));
    log::info("OpenCode provider '{}' written to live config", provider.id);
    return {};
  }

  std::vector<Path> live_files() override { return {get_opencode_config_path()}; }
  Result<std::vector<std::string>> live_provider_ids(Files& files) override {
    return member_keys(TRY(read_opencode_providers(files)));
  }
  Result<JsonObject> live_provider_entries(Files& files) override { return read_opencode_providers(files); }
  Result<> remove_live_provider(Files& files, std::string_view id) override {
    if (!files.path_exists(get_opencode_config_dir())) {
      log::debug("OpenCode config directory doesn't exist, skipping removal of '{}'", id);
      return {};
    }
    TRY(remove_opencode_provider(files, id));
    log::info("OpenCode provider '{}' removed from live config", id);
    return {};
  }
  /// The entry is kept as the file has it; one that is not a provider entry at all is left out.
  bool imports_entry(std::string_view id, const Json& entry) override {
    if (auto typed = from_json<OpenCodeProviderConfig>(entry); !typed) {
      log::warn("Failed to parse provider '{}': {}", id, typed.error());
      return false;
    }
    return true;
  }
  std::string imported_name(std::string_view id, const Json& entry) override {
    return std::string(JsonView(entry)["name"].string().value_or(id));
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_opencode_projector() { return std::make_unique<OpenCodeProjector>(); }

}  // namespace quilvane
