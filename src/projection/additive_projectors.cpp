// The tools whose live file lists several providers side by side: OpenCode's `provider` section, OpenClaw's
// `models.providers` and Hermes' `custom_providers`. A switch adds one entry; the others stay.
#include "base/log.h"
#include "live/hermes/hermes_config.h"
#include "live/hermes/hermes_sections.h"
#include "live/openclaw/openclaw_config.h"
#include "live/openclaw/openclaw_sections.h"
#include "live/opencode/opencode_config.h"
#include "platform/files.h"
#include "projection/live_projector.h"

namespace quilvane {

namespace {

// Gives the keys in the object's own iteration order. Each is copied into a string of its own, as
// callers pass an object that is gone once the call ends.
std::vector<std::string> keys_of(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// The Chinese text comes before the English one. All three parameters have the same type, so a
// swapped pair would still compile.
AppError missing(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(key, zh, en);
}

// Keeps no fields: each method asks for the path or calls the config functions anew, with the
// provider's id as the key of its entry.
class OpenCodeProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  Result<Json> read_live() override {
    // Checked before reading, so that a missing file gives this localized error and not whatever
    // the reader makes of it.
    if (!path_exists(get_opencode_config_path())) {
      return fail(missing("opencode.config.missing", "OpenCode 配置文件不存在",
                          "OpenCode configuration file not found"));
    }
    return Json(TRY(read_opencode_config()));
  }

  /// The entry goes in as the user gave it: a typed round trip would drop keys OpenCode knows and we do not.
  Result<> write_live(const Provider& provider) override {
    // A copy, since it may be replaced below by a part of itself while the provider stays as it
    // was.
    Json value = provider.settings_config;
    if (value.is_object() &&
        (value.as_object().contains("$schema") || value.as_object().contains("provider"))) {
      log::warn(
          "OpenCode provider '{}' has full config structure in settings_config, attempting to extract "
          "fragment",
          provider.id);
      // For the id `a`, `{"provider":{"a":{"npm":"x"}}}` becomes `{"npm":"x"}`. The view points
      // into `value`, so the part is copied out before the assignment replaces what it points to.
      // With no object under the id the value stays whole and goes on to the check below.
      if (const JsonView inner = JsonView(value)["provider"][provider.id]; inner.is_object())
        value = inner.copy();
    }
    // The typed reading is only a check and its result is never written. When it fails, an object
    // that has `npm` or `options` still goes in, with a warning; anything else is refused before
    // the live file is touched.
    if (auto typed = from_json<OpenCodeProviderConfig>(value); !typed) {
      log::warn("Failed to parse OpenCode provider config for '{}': {}", provider.id, typed.error());
      if (!value.is_object() ||
          !(value.as_object().contains("npm") || value.as_object().contains("options"))) {
        return fail_message(
            "OpenCode provider '{}' has invalid config structure for live config (must contain 'npm' or "
            "'options')",
            provider.id);
      }
    }
    TRY(upsert_opencode_provider(provider.id, value));
    log::info("OpenCode provider '{}' written to live config", provider.id);
    return {};
  }

  std::vector<Path> live_files() override { return {get_opencode_config_path()}; }
  Result<std::vector<std::string>> live_provider_ids() override {
    // Unlike `read_live`, no check for the file comes first: what a missing one means is left to
    // the reader.
    return keys_of(TRY(read_opencode_providers()));
  }
  Result<JsonObject> live_provider_entries() override { return read_opencode_providers(); }
  Result<> remove_live_provider(std::string_view id) override { return remove_opencode_provider(id); }
  // The entry's own `name`, or its id where there is none: `{"name":"Foo"}` under `foo` is
  // imported as `Foo`.
  std::string imported_name(std::string_view id, const Json& entry) override {
    return std::string(JsonView(entry)["name"].string().value_or(id));
  }
};

class OpenClawProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  Result<Json> read_live() override {
    if (!path_exists(get_openclaw_config_path())) {
      return fail(missing("openclaw.config.missing", "OpenClaw 配置文件不存在",
                          "OpenClaw configuration file not found"));
    }
    return parse_openclaw_config();
  }

  Result<> write_live(const Provider& provider) override {
    const Json& value = provider.settings_config;
    if (auto typed = from_json<OpenClawProviderConfig>(value); typed) {
      // Here, unlike for OpenCode, a value that reads as the type is written as the type gives it
      // back, not as the user's JSON.
      TRY(upsert_openclaw_provider(provider.id, openclaw_provider_to_json(*typed)));
    } else {
      log::warn("Failed to parse OpenClaw provider config for '{}': {}", provider.id, typed.error());
      // Null for anything but an object, so the test below must look at the pointer before it asks
      // for keys.
      const JsonObject* object = value.if_object();
      if (!object ||
          !(object->contains("baseUrl") || object->contains("api") || object->contains("models"))) {
        return fail_message(
            "OpenClaw provider '{}' has invalid config structure for live config (must contain 'baseUrl', "
            "'api', or "
            "'models')",
            provider.id);
      }
      // The value did not fit the type but has at least one of the expected keys, so it goes in as
      // given.
      TRY(upsert_openclaw_provider(provider.id, value));
    }
    log::info("OpenClaw provider '{}' written to live config", provider.id);
    return {};
  }

  std::vector<Path> live_files() override { return {get_openclaw_config_path()}; }
  Result<std::vector<std::string>> live_provider_ids() override {
    return keys_of(TRY(read_openclaw_providers()));
  }
  Result<JsonObject> live_provider_entries() override { return read_openclaw_providers(); }
  Result<> remove_live_provider(std::string_view id) override {
    // Only a failure is passed on; what a success carries is dropped, as the interface has no
    // place for it.
    TRY(remove_openclaw_provider(id));
    return {};
  }
  std::string imported_name(std::string_view id, const Json& entry) override {
    const JsonView models = JsonView(entry)["models"];
    // An entry is named after its first model: `{"models":[{"name":"M1"},{"name":"M2"}]}` gives
    // `M1`, and the id stands in where that name is lacking. The index is spelled as `std::size_t`
    // because the same operator also takes text keys.
    return std::string(models[std::size_t{0}]["name"].string().value_or(id));
  }
};

class HermesProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  Result<Json> read_live() override {
    if (!path_exists(get_hermes_config_path())) {
      return fail(
          missing("hermes.config.missing", "Hermes 配置文件不存在", "Hermes configuration file not found"));
    }
    return read_hermes_config_yaml();
  }

  Result<> write_live(const Provider& provider) override {
    // The settings are handed over without a typed reading here, so a refusal can only come from
    // the upsert.
    TRY(upsert_hermes_custom_provider(provider.id, provider.settings_config));
    log::debug("Hermes provider '{}' written to live config", provider.id);
    return {};
  }

  // A second write from the same id and settings, apart from `write_live`, so an entry can be
  // added without it. The other two projectors do not override it.
  Result<> apply_defaults(const Provider& provider) override {
    TRY(write_hermes_model_from_provider(provider.id, provider.settings_config));
    return {};
  }

  std::vector<Path> live_files() override { return {get_hermes_config_path()}; }
  Result<std::vector<std::string>> live_provider_ids() override {
    return keys_of(TRY(read_hermes_providers()));
  }
  Result<JsonObject> live_provider_entries() override { return read_hermes_providers(); }
  Result<> remove_live_provider(std::string_view id) override {
    TRY(remove_hermes_custom_provider(id));
    return {};
  }
};

}  // namespace

// The classes are local to this file, so other code gets them only through these functions, as the
// `LiveProjector` interface.
std::unique_ptr<LiveProjector> make_opencode_projector() { return std::make_unique<OpenCodeProjector>(); }
std::unique_ptr<LiveProjector> make_openclaw_projector() { return std::make_unique<OpenClawProjector>(); }
std::unique_ptr<LiveProjector> make_hermes_projector() { return std::make_unique<HermesProjector>(); }

}  // namespace quilvane
