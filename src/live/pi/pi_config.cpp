#include "live/pi/pi_config.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "formats/json5_document.h"
#include "platform/files.h"

namespace quilvane {
namespace {

constexpr std::string_view kMissing = "missing";

std::mutex& pi_models_file_lock() {
  static std::mutex lock;
  return lock;
}

AppError too_large(std::string_view label, const Path& path) {
  return AppError::invalid_input(fmt::format("{} file exceeds the 1 MiB limit: {}", label, path_text(path)));
}

Result<std::string> current_fingerprint(const Path& path) {
  if (!path_exists(path)) return std::string(kMissing);
  return sha256_hex(TRY(read_pi_file_limited(path, "Pi models")));
}

AppError entry_changed(std::string_view key) {
  return AppError::conflict(fmt::format("Pi provider '{}' changed outside Quilvane", key));
}

/// The snapshot, its `providers`, and a way to write the value back against the snapshot's fingerprint.
struct PiModelsEdit {
  Path path;
  PiModelsSnapshot snapshot;
  JsonObject* providers = nullptr;

  static Result<PiModelsEdit> begin() {
    PiModelsEdit edit{TRY(get_pi_models_path()), {}, nullptr};
    edit.snapshot = TRY(read_pi_models_file(edit.path));
    edit.providers = TRY(validate_pi_models_json(edit.snapshot.value, edit.path));
    return edit;
  }
  Result<> commit() const { return write_pi_models_file(path, snapshot.value, snapshot.fingerprint); }
};

}  // namespace

Result<Path> get_pi_models_path() { return TRY(get_pi_agent_dir()) / "models.json"; }

Result<std::unique_lock<std::mutex>> lock_pi_models_file() { return std::unique_lock(pi_models_file_lock()); }

Result<std::string> read_pi_file_limited(const Path& path, std::string_view label) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::io(path, error));
  if (size > kPiFileLimit) return fail(too_large(label, path));
  std::string bytes = TRY(read_file(path));
  // The file may have grown since its size was read.
  if (bytes.size() > kPiFileLimit) return fail(too_large(label, path));
  return bytes;
}

Result<Json> parse_pi_json_file(const Path& path, std::string_view label, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return fail(AppError::config(
        fmt::format("{} file must be UTF-8 ({}): invalid UTF-8 sequence", label, path_text(path))));
  }
  return map_error(json5::parse(bytes), [&](const std::string& error) {
    return AppError::config(
        fmt::format("{} file is not valid JSON/JSONC ({}): {}", label, path_text(path), error));
  });
}

Result<PiModelsSnapshot> read_pi_models_file(const Path& path) {
  if (!path_exists(path)) return PiModelsSnapshot{JsonObject{}, std::string(kMissing)};
  const std::string bytes = TRY(read_pi_file_limited(path, "Pi models"));
  return PiModelsSnapshot{TRY(parse_pi_json_file(path, "Pi models", bytes)), sha256_hex(bytes)};
}

Result<Json> read_pi_models_value(const Path& path) { return TRY(read_pi_models_file(path)).value; }

Result<JsonObject> pi_models_providers(const Json& value, const Path& path) {
  if (!value.is_object()) {
    return fail(AppError::config(fmt::format("Pi models root must be an object: {}", path_text(path))));
  }
  const JsonView providers = member(value.as_object(), "providers");
  if (!providers.exists()) return JsonObject{};
  if (!providers.is_object()) {
    return fail(
        AppError::config(fmt::format("Pi models 'providers' must be an object: {}", path_text(path))));
  }
  return *providers.object();
}

Result<JsonObject*> validate_pi_models_json(Json& value, const Path& path) {
  TRY(pi_models_providers(value, path));
  JsonObject& root = value.as_object();
  if (!root.contains("providers")) root["providers"] = JsonObject{};
  return &root["providers"].as_object();
}

Result<> write_pi_models_file(const Path& path, const Json& value, std::string_view expected_fingerprint) {
  const std::string text = write_json_pretty(value) + "\n";
  if (!path.has_parent_path()) {
    return fail(AppError::config(fmt::format("Pi models path has no parent directory: {}", path_text(path))));
  }
  TRY(create_folders(path.parent_path()));
  if (TRY(current_fingerprint(path)) != expected_fingerprint) {
    return fail(
        AppError::conflict(fmt::format("Pi models.json changed outside Quilvane: {}", path_text(path))));
  }
  return write_file_atomically(path, text);
}

Result<> validate_pi_provider_key(std::string_view key, const Json& config) {
  if (is_blank(key)) return fail(AppError::invalid_input("Pi provider key cannot be empty"));
  if (!config.is_object())
    return fail(AppError::invalid_input("Pi provider configuration must be an object"));
  return {};
}

Result<PiSettings> read_pi_settings() {
  const Path path = TRY(get_pi_agent_dir()) / "settings.json";
  PiSettings settings;
  if (!path_exists(path)) return settings;
  const Json value =
      TRY(parse_pi_json_file(path, "Pi settings", TRY(read_pi_file_limited(path, "Pi settings"))));
  if (!value.is_object()) {
    return fail(AppError::config(fmt::format("Pi settings root must be an object: {}", path_text(path))));
  }
  const auto read = [&](std::string_view key) -> Result<std::optional<std::string>> {
    const JsonView found = member(value.as_object(), key);
    if (!found.has_value()) return std::optional<std::string>();
    if (!found.is_string()) {
      return fail(
          AppError::config(fmt::format("Pi settings '{}' must be a string: {}", key, path_text(path))));
    }
    return std::optional<std::string>(*found.string());
  };
  settings.default_provider = TRY(read("defaultProvider"));
  settings.default_model = TRY(read("defaultModel"));
  settings.session_dir = TRY(read("sessionDir"));
  return settings;
}

Result<std::vector<std::string>> read_pi_live_provider_ids() {
  const auto guard = TRY(lock_pi_models_file());
  const Path path = TRY(get_pi_models_path());
  std::vector<std::string> ids;
  for (const JsonMember& entry : TRY(pi_models_providers(TRY(read_pi_models_value(path)), path))) {
    ids.emplace_back(entry.key());
  }
  return ids;
}

Result<bool> has_pi_live_provider(std::string_view key) {
  const auto guard = TRY(lock_pi_models_file());
  const Path path = TRY(get_pi_models_path());
  return TRY(pi_models_providers(TRY(read_pi_models_value(path)), path)).contains(key);
}

Result<bool> insert_pi_live_provider(std::string_view key, const Json& config) {
  TRY(validate_pi_provider_key(key, config));
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin());
  if (const Json* existing = edit.providers->if_contains(key)) {
    if (json5::same_value(*existing, config)) return false;
    return fail(
        AppError::invalid_input(fmt::format("Pi provider key '{}' already exists in models.json", key)));
  }
  (*edit.providers)[key] = config;
  TRY(edit.commit());
  return true;
}

Result<> replace_pi_live_provider(std::string_view key, const Json& expected, const Json& replacement) {
  TRY(validate_pi_provider_key(key, replacement));
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin());
  Json* existing = edit.providers->if_contains(key);
  if (!existing) {
    return fail(AppError::conflict(fmt::format("Pi provider '{}' is no longer present in models.json", key)));
  }
  if (!json5::same_value(*existing, expected)) return fail(entry_changed(key));
  if (json5::same_value(*existing, replacement)) return {};
  *existing = replacement;
  return edit.commit();
}

Result<std::optional<Json>> remove_pi_live_provider(std::string_view key,
                                                    const std::optional<Json>& expected) {
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin());
  const Json* existing = edit.providers->if_contains(key);
  if (!existing) return std::optional<Json>();
  if (expected && !json5::same_value(*existing, *expected)) return fail(entry_changed(key));
  Json removed = *existing;
  // The last entry takes the removed one's place, as Pi's own editor does.
  edit.providers->erase(key);
  TRY(edit.commit());
  return std::optional<Json>(std::move(removed));
}

Result<bool> delete_pi_live_provider(std::string_view key, const std::optional<Json>& expected) {
  return TRY(remove_pi_live_provider(key, expected)).has_value();
}

Result<> restore_pi_live_provider(std::string_view key, const Json& config) {
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin());
  if (const Json* existing = edit.providers->if_contains(key)) {
    if (json5::same_value(*existing, config)) return {};
    return fail(AppError::conflict(
        fmt::format("cannot restore Pi provider '{}' because another value now owns the key", key)));
  }
  (*edit.providers)[key] = config;
  return edit.commit();
}

}  // namespace quilvane
