#include "live/codex/codex_live_files.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "formats/toml_document.h"
#include "platform/environment.h"
#include "platform/file_rollback.h"
#include "platform/json_files.h"

namespace quilvane {

Path get_codex_config_path() { return get_codex_config_dir() / "config.toml"; }

Result<std::string> read_codex_config_text(Files& files) {
  return TRY(files.read_text_file_if_exists(get_codex_config_path())).value_or("");
}

Result<> validate_codex_config_toml(std::string_view text) {
  if (is_blank(text)) return {};
  // One start reads the file in many steps, each checking it first: the last text found to be TOML is kept
  // whole, so that the same text is not read again and any change to it is.
  static std::mutex lock;
  static std::string last_valid;
  {
    const std::scoped_lock hold(lock);
    if (text == last_valid) return {};
  }
  if (auto parsed = toml::Document::parse(text); !parsed)
    return fail(AppError::toml("config.toml", parsed.error()));
  const std::scoped_lock hold(lock);
  last_valid = text;
  return {};
}

Result<std::string> read_codex_config_validated(Files& files) {
  std::string text = TRY(read_codex_config_text(files));
  TRY(validate_codex_config_toml(text));
  return text;
}

Result<Json> read_codex_live_settings(Files& files) {
  const Path auth_path = get_codex_auth_path();
  const bool auth_missing = !files.path_exists(auth_path);
  Json auth = auth_missing ? Json(JsonObject()) : TRY(read_json_file(files, auth_path));
  std::string config = TRY(read_codex_config_validated(files));
  if (auth_missing && !files.path_exists(get_codex_config_path()))
    return fail(
        AppError::localized("codex.live.missing", "Codex 配置文件不存在", "Codex configuration is missing"));
  return Json(JsonObject{{"auth", std::move(auth)}, {"config", std::move(config)}});
}

Result<> write_codex_config_text(Files& files, std::string_view text) {
  const Path path = get_codex_config_path();
  if (!is_blank(text)) {
    if (auto parsed = toml::Document::parse(text); !parsed) return fail(AppError::toml(path, parsed.error()));
  }
  return files.write_file_atomically(path, text);
}

Result<> write_codex_live_files(Files& files, const Json& auth, std::optional<std::string_view> config) {
  const Path auth_path = get_codex_auth_path();
  const Path config_path = get_codex_config_path();
  const std::string_view text = config.value_or("");
  TRY(create_folders(auth_path.parent_path()));
  // Taken before anything is written, so that an unreadable file stops the write.
  FileRollback rollback(files);
  TRY(rollback.capture({auth_path}));
  TRY(files.capture_file_snapshot(config_path));
  if (!is_blank(text)) {
    if (auto parsed = toml::Document::parse(text); !parsed)
      return fail(AppError::toml(config_path, parsed.error()));
  }
  if (Result<> written = write_json_file(files, auth_path, auth); !written)
    return fail(rollback.undo(written.error()));
  if (Result<> written = files.write_file_atomically(config_path, text); !written)
    return fail(rollback.undo(written.error()));
  rollback.commit();
  return {};
}

std::vector<Path> get_codex_state_db_path(const Path& codex_dir, std::string_view config) {
  std::vector<Path> out;
  auto add = [&](Path path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  add(codex_dir / kCodexStateDbFile);
  if (auto document = toml::Document::parse(config)) {
    if (auto home = document->get_string({"sqlite_home"}); home && !is_blank(*home)) {
      add(expand_tilde(trim(*home)) / kCodexStateDbFile);
      return out;
    }
  }
  if (auto home = get_env_path("CODEX_SQLITE_HOME")) add(expand_tilde(path_text(*home)) / kCodexStateDbFile);
  return out;
}

}  // namespace quilvane
