#include "live/pi/pi_config.h"

#include <cstdint>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "base/told.h"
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

Result<std::string> current_fingerprint(Files& files, const Path& path) {
  if (!files.path_exists(path)) return std::string(kMissing);
  return sha256_hex(TRY(read_pi_file_limited(files, path, "Pi models")));
}

AppError entry_changed(std::string_view key) {
  return AppError::conflict(fmt::format("Pi provider '{}' changed outside Quilvane", key));
}

/// Pi takes the last of the providers whose names differ only by case for all of them: a new key of the
/// same folded name as one the file has would take that provider's place, or leave it unknown.
Result<> refuse_folded_twin(const JsonObject& providers, std::string_view key) {
  const std::string folded = models_json_folded_name(key);
  for (const JsonMember& entry : providers) {
    if (entry.key() == key || models_json_folded_name(entry.key()) != folded) continue;
    return fail(AppError::localized(
        "provider.same_folded_name",
        fmt::format("Pi 不分大小写地读取供应商名：“{}” 会被当作 models.json 里已有的 “{}”", key, entry.key()),
        fmt::format("Pi reads provider names without case: '{}' would be taken for '{}', which models.json "
                    "already has",
                    key, entry.key())));
  }
  return {};
}

AppError edit_failed(const Path& path, const std::string& error) {
  return AppError::config(fmt::format("Failed to edit Pi models file {}: {}", path_text(path), error));
}

Result<> write_models_text(Files& files, const Path& path, const std::string& text,
                           std::string_view expected_fingerprint) {
  if (!path.has_parent_path()) {
    return fail(AppError::config(fmt::format("Pi models path has no parent directory: {}", path_text(path))));
  }
  TRY(create_folders(path.parent_path()));
  if (TRY(current_fingerprint(files, path)) != expected_fingerprint) {
    return fail(
        AppError::conflict(fmt::format("Pi models.json changed outside Quilvane: {}", path_text(path)))
            .told_as(Told::FileChangedOutside, {path_text(path)}));
  }
  return files.write_file_atomically(path, text);
}

/// The snapshot and its `providers`, changed one entry at a time both as a value and in the file's own text,
/// and written back against the snapshot's fingerprint: a file that was there keeps every comment and blank
/// of what the change did not touch; a missing one is written as pretty JSON.
class PiModelsEdit {
 public:
  static Result<PiModelsEdit> begin(Files& files) {
    PiModelsEdit edit;
    edit.path_ = TRY(get_pi_models_path());
    edit.snapshot_ = TRY(read_pi_models_file(files, edit.path_));
    edit.providers_ = TRY(validate_pi_models_json(edit.snapshot_.value, edit.path_));
    if (edit.snapshot_.text) {
      edit.document_ = TRY(map_error(json5::Document::parse(*edit.snapshot_.text),
                                     [&](const std::string& e) { return edit_failed(edit.path_, e); }));
      edit.line_break_ = std::string(json5::detect_line_break(*edit.snapshot_.text));
    }
    return edit;
  }

  JsonObject& providers() { return *providers_; }

  Result<> insert(std::string_view key, const Json& config) {
    (*providers_)[key] = config;
    if (!document_) return {};
    json5::Node* node = providers_node();
    if (!node || (node->members.empty() && node->leading.find_first_not_of(" \t\r\n") == std::string::npos)) {
      return set_providers_whole();
    }
    return text_edit(json5::append_member(*node, key, config, root_indentation(), line_break_));
  }

  Result<> replace(std::string_view key, const Json& config) {
    Json previous = std::exchange((*providers_)[key], config);
    if (!document_) return {};
    json5::Node* node = providers_node();
    if (!node) return set_providers_whole();
    const auto last = last_member(*node, key);
    if (!last) return insert(key, config);
    const std::string indentation = json5::detect_layout(*node, root_indentation()).indentation;
    return text_edit(
        json5::merge_value(*node->members[*last].value, previous, config, indentation, line_break_));
  }

  /// The other entries keep their places, in the value and in the text alike.
  void remove(std::string_view key) {
    providers_->stable_erase(key);
    if (!document_) return;
    json5::Node* node = providers_node();
    if (!node) return;
    // A key written twice: the earlier members are shadowed by the last one, and go with it.
    while (const auto at = last_member(*node, key)) json5::remove_member(*node, *at);
  }

  Result<> commit(Files& files) const {
    if (!document_) return write_pi_models_file(files, path_, snapshot_.value, snapshot_.fingerprint);
    const std::string text = TRY(
        map_error(document_->print_checked(), [&](const std::string& e) { return edit_failed(path_, e); }));
    return write_models_text(files, path_, text, snapshot_.fingerprint);
  }

 private:
  Result<> text_edit(const auto& outcome) {
    if (!outcome) return fail(edit_failed(path_, outcome.error()));
    return {};
  }

  /// The `providers` member a reader takes: the last one of that name.
  json5::Node* providers_node() {
    json5::Node& root = *document_->root;
    const auto at = last_member(root, "providers");
    return at ? root.members[*at].value.get() : nullptr;
  }

  /// The last member of that key before `before`.
  static std::optional<std::size_t> last_member(const json5::Node& object, std::string_view key,
                                                std::size_t before = SIZE_MAX) {
    for (std::size_t i = std::min(before, object.members.size()); i-- > 0;) {
      if (object.members[i].key == key) return i;
    }
    return std::nullopt;
  }

  std::string root_indentation() const {
    return std::string(json5::indentation_after_last_newline(document_->root->leading));
  }

  /// Pi reads JSON with line comments, not JSON5: keys stay quoted.
  Result<> set_providers_whole() {
    json5::Node& root = *document_->root;
    if (const auto at = last_member(root, "providers")) {
      auto generated = json5::generate_value(Json(*providers_), root_indentation(), line_break_);
      if (!generated) return fail(edit_failed(path_, generated.error()));
      root.members[*at].value = std::move(*generated);
      return {};
    }
    return text_edit(json5::append_member(root, "providers", Json(*providers_), "", line_break_));
  }

  Path path_;
  PiModelsSnapshot snapshot_;
  JsonObject* providers_ = nullptr;
  std::optional<json5::Document> document_;
  std::string line_break_ = "\n";
};

}  // namespace

Result<Path> get_pi_models_path() { return TRY(get_pi_agent_dir()) / "models.json"; }

Result<std::unique_lock<std::mutex>> lock_pi_models_file() { return std::unique_lock(pi_models_file_lock()); }

Result<std::string> read_pi_file_limited(Files& files, const Path& path, std::string_view label) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::io(path, error));
  if (size > kPiFileLimit) return fail(too_large(label, path));
  std::string bytes = TRY(files.read_file(path));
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
               fmt::format("{} file is not valid JSON/JSONC ({}): {}", label, path_text(path), error))
        .told_as(Told::Json, {path_text(path)});
  });
}

Result<PiModelsSnapshot> read_pi_models_file(Files& files, const Path& path) {
  if (!files.path_exists(path)) return PiModelsSnapshot{JsonObject{}, std::string(kMissing), std::nullopt};
  std::string bytes = TRY(read_pi_file_limited(files, path, "Pi models"));
  Json value = TRY(parse_pi_json_file(path, "Pi models", bytes));
  std::string fingerprint = sha256_hex(bytes);
  return PiModelsSnapshot{std::move(value), std::move(fingerprint), std::move(bytes)};
}

Result<Json> read_pi_models_value(Files& files, const Path& path) {
  return TRY(read_pi_models_file(files, path)).value;
}

Result<JsonObject> pi_models_providers(const Json& value, const Path& path) {
  if (!value.is_object()) {
    return fail(AppError::config(fmt::format("Pi models root must be an object: {}", path_text(path)))
                    .told_as(Told::FileNotAnObject, {path_text(path)}));
  }
  const JsonView providers = member(value.as_object(), "providers");
  if (!providers.exists()) return JsonObject{};
  if (!providers.is_object()) {
    return fail(AppError::config(fmt::format("Pi models 'providers' must be an object: {}", path_text(path)))
                    .told_as(Told::FileMemberWrong, {path_text(path), "providers"}));
  }
  return *providers.object();
}

Result<JsonObject*> validate_pi_models_json(Json& value, const Path& path) {
  TRY(pi_models_providers(value, path));
  JsonObject& root = value.as_object();
  if (!root.contains("providers")) root["providers"] = JsonObject{};
  return &root["providers"].as_object();
}

Result<> write_pi_models_file(Files& files, const Path& path, const Json& value,
                              std::string_view expected_fingerprint) {
  return write_models_text(files, path, write_json_pretty(value) + "\n", expected_fingerprint);
}

Result<> validate_pi_provider_key(std::string_view key, const Json& config) {
  if (is_blank(key)) return fail(AppError::invalid_input("Pi provider key cannot be empty"));
  if (!config.is_object())
    return fail(AppError::invalid_input("Pi provider configuration must be an object"));
  return {};
}

namespace {
constexpr std::pair<ApiFormat, std::string_view> kPiApis[] = {
    {ApiFormat::Anthropic, "anthropic-messages"},
    {ApiFormat::OpenAiChat, "openai-completions"},
    {ApiFormat::OpenAiResponses, "openai-responses"},
    {ApiFormat::GeminiNative, "google-generative-ai"},
};
}  // namespace

std::string_view models_json_api(ApiFormat format) {
  for (const auto& [known, api] : kPiApis) {
    if (known == format) return api;
  }
  return "openai-completions";
}

std::optional<ApiFormat> api_format_of_models_json_api(std::string_view api) {
  for (const auto& [format, known] : kPiApis) {
    if (known == api) return format;
  }
  return std::nullopt;
}

std::string models_json_folded_name(std::string_view name) { return to_lower(name); }

Result<PiSettings> read_pi_settings(Files& files) {
  const Path path = TRY(get_pi_agent_dir()) / "settings.json";
  PiSettings settings;
  if (!files.path_exists(path)) return settings;
  const Json value =
      TRY(parse_pi_json_file(path, "Pi settings", TRY(read_pi_file_limited(files, path, "Pi settings"))));
  if (!value.is_object()) {
    return fail(AppError::config(fmt::format("Pi settings root must be an object: {}", path_text(path)))
                    .told_as(Told::FileNotAnObject, {path_text(path)}));
  }
  const auto read = [&](std::string_view key) -> Result<std::optional<std::string>> {
    const JsonView found = member(value.as_object(), key);
    if (!found.has_value()) return std::optional<std::string>();
    if (!found.is_string()) {
      return fail(AppError::config(fmt::format("Pi settings '{}' must be a string: {}", key, path_text(path)))
                      .told_as(Told::FileMemberWrong, {path_text(path), key}));
    }
    return std::optional<std::string>(*found.string());
  };
  settings.default_provider = TRY(read("defaultProvider"));
  settings.default_model = TRY(read("defaultModel"));
  settings.session_dir = TRY(read("sessionDir"));
  return settings;
}

Result<std::vector<std::string>> read_pi_live_provider_ids(Files& files) {
  const auto guard = TRY(lock_pi_models_file());
  const Path path = TRY(get_pi_models_path());
  std::vector<std::string> ids;
  for (const JsonMember& entry : TRY(pi_models_providers(TRY(read_pi_models_value(files, path)), path))) {
    ids.emplace_back(entry.key());
  }
  return ids;
}

Result<bool> has_pi_live_provider(Files& files, std::string_view key) {
  const auto guard = TRY(lock_pi_models_file());
  const Path path = TRY(get_pi_models_path());
  return TRY(pi_models_providers(TRY(read_pi_models_value(files, path)), path)).contains(key);
}

Result<bool> insert_pi_live_provider(Files& files, std::string_view key, const Json& config) {
  TRY(validate_pi_provider_key(key, config));
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin(files));
  if (const Json* existing = edit.providers().if_contains(key)) {
    if (json5::same_value(*existing, config)) return false;
    return fail(
        AppError::invalid_input(fmt::format("Pi provider key '{}' already exists in models.json", key)));
  }
  TRY(refuse_folded_twin(edit.providers(), key));
  TRY(edit.insert(key, config));
  TRY(edit.commit(files));
  return true;
}

Result<> replace_pi_live_provider(Files& files, std::string_view key, const Json& expected,
                                  const Json& replacement) {
  TRY(validate_pi_provider_key(key, replacement));
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin(files));
  const Json* existing = edit.providers().if_contains(key);
  if (!existing) {
    return fail(AppError::conflict(fmt::format("Pi provider '{}' is no longer present in models.json", key)));
  }
  if (!json5::same_value(*existing, expected)) return fail(entry_changed(key));
  if (json5::same_value(*existing, replacement)) return {};
  TRY(edit.replace(key, replacement));
  return edit.commit(files);
}

Result<std::optional<Json>> remove_pi_live_provider(Files& files, std::string_view key,
                                                    const std::optional<Json>& expected) {
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin(files));
  const Json* existing = edit.providers().if_contains(key);
  if (!existing) return std::optional<Json>();
  if (expected && !json5::same_value(*existing, *expected)) return fail(entry_changed(key));
  Json removed = *existing;
  edit.remove(key);
  TRY(edit.commit(files));
  return std::optional<Json>(std::move(removed));
}

Result<bool> delete_pi_live_provider(Files& files, std::string_view key,
                                     const std::optional<Json>& expected) {
  return TRY(remove_pi_live_provider(files, key, expected)).has_value();
}

Result<> restore_pi_live_provider(Files& files, std::string_view key, const Json& config) {
  const auto guard = TRY(lock_pi_models_file());
  PiModelsEdit edit = TRY(PiModelsEdit::begin(files));
  if (const Json* existing = edit.providers().if_contains(key)) {
    if (json5::same_value(*existing, config)) return {};
    return fail(AppError::conflict(
        fmt::format("cannot restore Pi provider '{}' because another value now owns the key", key)));
  }
  TRY(refuse_folded_twin(edit.providers(), key));
  TRY(edit.insert(key, config));
  return edit.commit(files);
}

}  // namespace quilvane
