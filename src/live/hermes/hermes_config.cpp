#include "live/hermes/hermes_config.h"

#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "formats/yaml_sections.h"
#include "live/file_backups.h"
#include "platform/files.h"

namespace quilvane {

Path get_hermes_config_path() { return get_hermes_dir() / "config.yaml"; }

std::mutex& hermes_config_lock() {
  static std::mutex lock;
  return lock;
}

Result<Json> read_hermes_config_yaml(Files& files) {
  const Path path = get_hermes_config_path();
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(path));
  if (!text || is_blank(*text)) return JsonObject{};
  const yaml::Deduplicated kept = yaml::keep_last_sections(*text);
  for (const std::string& key : kept.dropped) {
    log::warn("Hermes config: dropped duplicate top-level section '{}' (keeping the last occurrence)", key);
  }
  return map_error(yaml::parse(kept.text), [&](const std::string& error) {
    return AppError::config(
               fmt::format("Failed to parse Hermes config as YAML: {}: {}", path_text(path), error))
        .told_as(Told::Yaml, {path_text(path)});
  });
}

namespace {

/// Writes the text `edit` makes of the file's, with a backup of the old one; nothing when it stays the same.
Result<std::optional<std::string>> write_hermes_text(
    Files& files, std::string_view key,
    const std::function<Result<std::string, std::string>(std::string_view)>& edit) {
  const Path path = get_hermes_config_path();
  const std::string old_text = TRY(files.read_text_file_if_exists(path)).value_or("");
  const std::string new_text = TRY(map_error(edit(old_text), [&](const std::string& error) {
    return AppError::config(
        fmt::format("Refusing to write Hermes config section '{}' to {}: {}", key, path_text(path), error));
  }));
  if (new_text == old_text) return std::optional<std::string>();
  std::optional<std::string> backup;
  if (!old_text.empty()) {
    backup = path_text(TRY(write_pruned_backup(files, tool_backup_dir("hermes"), "hermes", ".yaml",
                                               {"yaml", "yml"}, "Hermes", old_text)));
  }
  TRY(files.write_file_atomically(path, new_text));
  log::debug("Hermes config section '{}' written to {}", key, debug_quoted(path_text(path)));
  return backup;
}

}  // namespace

Result<std::optional<std::string>> write_hermes_section(Files& files, std::string_view key,
                                                        const Json& value) {
  return write_hermes_text(files, key,
                           [&](std::string_view text) { return yaml::replace_section(text, key, value); });
}

Result<std::optional<std::string>> write_hermes_section_entry(Files& files, std::string_view section,
                                                              const JsonObject& mapping, std::string_view key,
                                                              const Json& value) {
  return write_hermes_text(files, section, [&](std::string_view text) {
    return yaml::set_section_entry(text, section, mapping, key, value);
  });
}

}  // namespace quilvane
