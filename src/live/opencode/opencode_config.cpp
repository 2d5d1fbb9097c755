#include "live/opencode/opencode_config.h"

#include "base/log.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/json_files.h"

namespace quilvane {
namespace {

constexpr std::string_view kSchemaAddress = "https://opencode.ai/config.json";
constexpr std::string_view kOmoFamily[] = {kOmoPluginName, kOmoLegacyPluginName, kOmoSlimPluginName};

std::string normalize_plugin_name(std::string_view name) {
  if (name == kOmoLegacyPluginName || name.starts_with(std::string(kOmoLegacyPluginName) + "@")) {
    return std::string(kOmoPluginName).append(name.substr(kOmoLegacyPluginName.size()));
  }
  return std::string(name);
}

}  // namespace

Path get_opencode_config_path() { return get_opencode_config_dir() / "opencode.json"; }

Path get_opencode_data_dir() {
  if (const std::optional<std::string> data = get_env("XDG_DATA_HOME"); data && !data->empty()) {
    return Path(*data) / "opencode";
  }
  return get_home_dir() / ".local" / "share" / "opencode";
}

std::mutex& opencode_config_lock() {
  static std::mutex lock;
  return lock;
}

Result<JsonObject> parse_opencode_config(Files& files, const Path& path) {
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path));
  if (!text) return JsonObject{{"$schema", kSchemaAddress}};
  Json value = TRY(map_error(parse_json(*text), [&](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse OpenCode config: {}: {}", path_text(path), error))
        .told_as(Told::Json, {path_text(path)});
  }));
  if (!value.is_object()) {
    return fail(AppError::config(fmt::format("OpenCode 配置文件根节点必须是 JSON 对象: {}", path_text(path)))
                    .told_as(Told::FileNotAnObject, {path_text(path)}));
  }
  return std::move(value.as_object());
}

Result<JsonObject> read_opencode_config(Files& files) {
  return parse_opencode_config(files, get_opencode_config_path());
}

Result<> write_opencode_config(Files& files, const Path& path, const Json& value) {
  TRY(write_json_value_file(files, path, value));
  log::debug("OpenCode config written to {}", debug_quoted(path_text(path)));
  return {};
}

Result<JsonObject> read_opencode_providers(Files& files) {
  const JsonObject config = TRY(read_opencode_config(files));
  if (const JsonObject* providers = member(config, "provider").object()) return *providers;
  return JsonObject{};
}

Result<> upsert_opencode_provider(Files& files, std::string_view id, const Json& entry) {
  const std::lock_guard guard(opencode_config_lock());
  const Path path = get_opencode_config_path();
  JsonObject config = TRY(parse_opencode_config(files, path));
  if (const Json* provider = config.if_contains("provider"); provider && !provider->is_object()) {
    log::warn("opencode.json 的 provider 不是对象，已重置为空对象");
  }
  ensure_object(config["provider"])[id] = entry;
  return write_opencode_config(files, path, config);
}

Result<> remove_opencode_provider(Files& files, std::string_view id) {
  const std::lock_guard guard(opencode_config_lock());
  const Path path = get_opencode_config_path();
  JsonObject config = TRY(parse_opencode_config(files, path));
  if (JsonObject* providers = config.contains("provider") ? config["provider"].if_object() : nullptr) {
    remove_member(*providers, id);
  } else if (config.contains("provider")) {
    log::warn("opencode.json 的 provider 不是对象，无法删除供应商 '{}'", id);
  }
  return write_opencode_config(files, path, config);
}

Json serialize_opencode_provider_config(const OpenCodeProviderConfig& config) { return to_json(config); }

bool opencode_plugin_matches(std::string_view name, std::span<const std::string_view> names) {
  for (const std::string_view listed : names) {
    if (name == listed ||
        (name.size() > listed.size() && name.starts_with(listed) && name[listed.size()] == '@')) {
      return true;
    }
  }
  return false;
}

Result<> add_opencode_plugin(Files& files, const Path& config_path, std::string_view name) {
  const std::lock_guard guard(opencode_config_lock());
  JsonObject config = TRY(parse_opencode_config(files, config_path));
  const std::string plugin = normalize_plugin_name(name);
  const bool in_family = opencode_plugin_matches(plugin, kOmoFamily);
  JsonArray* list = config.contains("plugin") ? config["plugin"].if_array() : nullptr;
  if (!list) {
    config["plugin"] = JsonArray{Json(plugin)};
    return write_opencode_config(files, config_path, config);
  }
  JsonArray kept;
  bool found = false;
  bool dropped = false;
  for (const Json& element : *list) {
    const auto text = JsonView(element).string();
    const bool same = text == plugin;
    if ((same && found) || (text && !same && in_family && opencode_plugin_matches(*text, kOmoFamily))) {
      dropped = true;
      continue;
    }
    found = found || same;
    kept.push_back(element);
  }
  if (found && !dropped) return {};
  if (!found) kept.push_back(Json(plugin));
  config["plugin"] = std::move(kept);
  return write_opencode_config(files, config_path, config);
}

}  // namespace quilvane
