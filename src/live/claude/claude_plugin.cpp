#include "live/claude/claude_plugin.h"

#include <pwd.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane {
namespace {

constexpr std::string_view kPlaceholder = "any";
constexpr std::string_view kKey = "primaryApiKey";
constexpr std::string_view kOnboarding = "hasCompletedOnboarding";

std::optional<Path> profile_dir() {
  if (std::optional<Path> home = get_env_path("HOME")) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return Path(entry->pw_dir);
  }
  return std::nullopt;
}

/// Removes the key as the tools' own writers do: the last key takes its place.
bool erase_key(JsonObject& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  object.erase(found);
  return true;
}

/// The document's root object; an error, naming `shown`, for text that is not JSON or not an object.
Result<JsonObject> parse_object(const Path& path, const std::string& text, std::string_view shown) {
  JsonResult<Json> parsed = parse_json(text);
  if (!parsed) return fail(AppError::json(path, parsed.error()));
  if (!parsed->is_object()) return fail(AppError::config(fmt::format("{} 根必须是对象", shown)));
  return std::move(parsed->get_object());
}

Result<> write_plugin_file(Files& files, const Path& path, const JsonObject& document) {
  return files.write_file_atomically(path, write_json_pretty(document) + "\n");
}

Result<std::optional<JsonObject>> read_claude_state(Files& files) {
  const Path path = get_claude_mcp_path();
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path, kLargeToolFileLimit));
  if (!text) return std::optional<JsonObject>();
  return std::optional(TRY(parse_object(path, *text, "~/.claude.json")));
}

}  // namespace

Result<Path> claude_plugin_config_dir() {
  if (std::optional<Path> directory = settings_store().get_claude_override_dir())
    return *std::move(directory);
  const std::optional<Path> profile = profile_dir();
  if (!profile) return fail(AppError::config("无法获取用户主目录"));
  return *profile / ".claude";
}

Result<Path> claude_plugin_config_path() { return TRY(claude_plugin_config_dir()) / "config.json"; }

Result<ConfigStatus> get_claude_plugin_status(Files& files) {
  const Path path = TRY(claude_plugin_config_path());
  return ConfigStatus{.exists = files.path_exists(path), .path = to_valid_utf8(path.string())};
}

Result<std::optional<std::string>> read_claude_plugin_config(Files& files) {
  return files.read_text_file_if_exists(TRY(claude_plugin_config_path()));
}

Result<bool> is_claude_plugin_applied(Files& files) {
  const std::optional<std::string> text = TRY(read_claude_plugin_config(files));
  if (!text) return false;
  const JsonResult<Json> parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return false;
  const Json* key = parsed->get_object().if_contains(kKey);
  return key && key->is_string() && key->get_string() == kPlaceholder;
}

Result<bool> apply_claude_plugin_config(Files& files, bool official) {
  const Path path = TRY(claude_plugin_config_path());
  if (official) {
    const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path));
    if (!text) return false;
    // A file that is not a JSON object is not ours to change.
    JsonResult<Json> parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return false;
    if (!erase_key(parsed->get_object(), kKey)) return false;
    TRY(write_plugin_file(files, path, parsed->get_object()));
    return true;
  }
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path));
  JsonObject document = text ? TRY(parse_object(path, *text, "~/.claude/config.json")) : JsonObject();
  if (const Json* key = document.if_contains(kKey);
      key && key->is_string() && key->get_string() == kPlaceholder) {
    return false;
  }
  document[kKey] = kPlaceholder;
  TRY(write_plugin_file(files, path, document));
  return true;
}

Result<bool> set_claude_onboarding_completed(Files& files) {
  JsonObject document = TRY(read_claude_state(files)).value_or(JsonObject());
  if (const Json* flag = document.if_contains(kOnboarding); flag && flag->is_bool() && flag->get_bool()) {
    return false;
  }
  document[kOnboarding] = true;
  TRY(files.write_file_atomically(get_claude_mcp_path(), write_json_pretty(document)));
  return true;
}

Result<bool> clear_claude_onboarding_completed(Files& files) {
  std::optional<JsonObject> document = TRY(read_claude_state(files));
  if (!document || !erase_key(*document, kOnboarding)) return false;
  TRY(files.write_file_atomically(get_claude_mcp_path(), write_json_pretty(*document)));
  return true;
}

}  // namespace quilvane
