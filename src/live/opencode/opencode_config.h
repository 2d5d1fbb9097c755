// OpenCode's `opencode.json`: its `provider` entries and `plugin` list edited in place, every other key
// carried through; the file is written as sorted pretty JSON.
#pragma once

#include <mutex>
#include <span>

#include "model/opencode_provider.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

/// One entry of `provider`; keys beyond these four are not kept.
struct OpenCodeProviderConfig {
  std::string npm;
  std::optional<std::string> name;
  OpenCodeProviderOptions options;
  OrderedMap<OpenCodeModel> models;

  static constexpr auto fields =
      record("OpenCodeProviderConfig", required("npm", &OpenCodeProviderConfig::npm),
             optional("name", &OpenCodeProviderConfig::name).omit_none(),
             defaulted("options", &OpenCodeProviderConfig::options),
             defaulted("models", &OpenCodeProviderConfig::models));
};

inline constexpr std::string_view kOmoPluginName = "oh-my-openagent";
inline constexpr std::string_view kOmoLegacyPluginName = "oh-my-opencode";
inline constexpr std::string_view kOmoSlimPluginName = "oh-my-opencode-slim";

Path get_opencode_config_path();
/// `opencode` in `XDG_DATA_HOME` when that is set and not empty, else `~/.local/share/opencode`.
Path get_opencode_data_dir();

/// Held around every read-modify-write of `opencode.json`, also by the plugin files' service.
std::mutex& opencode_config_lock();

/// A missing file reads as `{"$schema": ...}`. Strict JSON; the root must be an object.
Result<JsonObject> parse_opencode_config(Files& files, const Path& path);
Result<JsonObject> read_opencode_config(Files& files);
Result<> write_opencode_config(Files& files, const Path& path, const Json& value);

Result<JsonObject> read_opencode_providers(Files& files);
Result<> upsert_opencode_provider(Files& files, std::string_view id, const Json& entry);
Result<> remove_opencode_provider(Files& files, std::string_view id);
Json serialize_opencode_provider_config(const OpenCodeProviderConfig& config);

/// Lists the plugin once; for a plugin of the OMO family the family's other entries go.
Result<> add_opencode_plugin(Files& files, const Path& config_path, std::string_view name);
/// The name is one of `names`, or one of them followed by "@" and a version.
bool opencode_plugin_matches(std::string_view name, std::span<const std::string_view> names);

}  // namespace quilvane
