#include "live/gemini/gemini_config.h"

#include "formats/json5_document.h"
#include "platform/files.h"
#include "platform/json_files.h"

namespace quilvane {

Path get_gemini_env_path() { return get_gemini_dir() / ".env"; }
Path get_gemini_settings_path() { return get_gemini_dir() / "settings.json"; }

Result<GeminiEnv> read_gemini_env(Files& files) {
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(get_gemini_env_path()));
  if (!text) return GeminiEnv{};
  return env::parse(*text);
}

Result<> write_gemini_env(Files& files, const GeminiEnv& entries) {
  const std::optional<std::string> existing = TRY(files.read_text_file_if_exists(get_gemini_env_path()));
  if (!existing) return write_gemini_env_text(files, TRY(env::format(entries)));
  // Edited in place: the user's comments, blank lines and order stay, and only the lines that change move.
  env::EnvFile file = env::EnvFile::parse(*existing);
  TRY(file.assign(entries));
  return write_gemini_env_text(files, TRY(file.print_checked()));
}

Result<Json> read_gemini_settings(Files& files) {
  const Path path = get_gemini_settings_path();
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path));
  if (!text) return Json(JsonObject());
  return map_error(json5::parse(*text),
                   [&](const std::string& error) { return AppError::json(path, error); });
}

Result<> write_gemini_settings(Files& files, const Json& settings) {
  TRY(create_folders(get_gemini_dir()));
  const Path path = get_gemini_settings_path();
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path));
  const auto as_error = [&](const std::string& error) { return AppError::json(path, error); };
  if (!text) return write_json_file(files, path, settings);
  // The smallest edit of the text the user wrote, so that its comments and layout stay.
  const Json before = TRY(map_error(json5::parse(*text), as_error));
  json5::Document document = TRY(map_error(json5::Document::parse(*text), as_error));
  if (!TRY(
          map_error(json5::merge_value(*document.root, before, settings, "", json5::detect_line_break(*text)),
                    as_error)))
    return {};
  return files.write_file_atomically(path, TRY(map_error(document.print_checked(), as_error)));
}

Result<> write_gemini_env_text(Files& files, std::string_view text) {
  TRY(create_folders(get_gemini_dir()));
  return files.write_file_atomically(get_gemini_env_path(), text);
}

Json gemini_env_to_json(const GeminiEnv& entries) {
  JsonObject env;
  for (const auto& [name, value] : entries) env[name] = value;
  return JsonObject{{"env", std::move(env)}};
}

GeminiEnv gemini_env_from_settings(const Json& settings) {
  GeminiEnv entries;
  for (const JsonMember& member : JsonView(settings)["env"].members()) {
    if (const auto* text = member.value().if_string())
      entries[std::string(member.key())] = std::string(*text);
  }
  return entries;
}

Result<> write_gemini_auth_selection(Files& files, std::string_view selected_type) {
  TRY(create_folders(get_gemini_dir()));
  // A file that does not parse is refused and left as it is.
  Json settings = TRY(read_gemini_settings(files));
  if (settings.is_object()) {
    JsonObject& root = settings.as_object();
    if (!root.contains("security")) root["security"] = JsonObject{};
    if (JsonObject* security = root["security"].if_object()) {
      if (!security->contains("auth")) (*security)["auth"] = JsonObject{};
      if (JsonObject* auth = (*security)["auth"].if_object()) (*auth)["selectedType"] = selected_type;
    }
  }
  return write_gemini_settings(files, settings);
}

Result<> validate_gemini_settings(const Json& settings) {
  const JsonObject* object = settings.if_object();
  if (!object) return {};
  if (const Json* env = object->if_contains("env"); env && !env->is_object()) {
    return fail(AppError::localized("gemini.validation.invalid_env", "Gemini 配置格式错误: env 必须是对象",
                                    "Gemini config invalid: env must be an object"));
  }
  if (const Json* config = object->if_contains("config");
      config && !config->is_object() && !config->is_null()) {
    return fail(AppError::localized("gemini.validation.invalid_config",
                                    "Gemini 配置格式错误: config 必须是对象",
                                    "Gemini config invalid: config must be an object"));
  }
  return {};
}

Result<bool> scrub_gemini_env_credentials(Files& files, const GeminiEnv& entries) {
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(get_gemini_env_path()));
  if (!text) return false;
  const std::optional<std::string> kept = env::remove_matching_lines(*text, entries);
  if (!kept) return false;
  TRY(write_gemini_env_text(files, *kept));
  return true;
}

}  // namespace quilvane
