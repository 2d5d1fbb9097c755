#include "tools/codex/takeover_files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/codex_provider_kind.h"
#include "convert/codex_request_shaping.h"
#include "formats/toml_document.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_managed_auth.h"
#include "live/codex/codex_model_catalog.h"
#include "live/codex/codex_provider_tables.h"
#include "model/provider_checks.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

CodexUpstreamClass upstream_class(const Provider& provider) {
  return static_cast<CodexUpstreamClass>(static_cast<int>(classify_codex_upstream(provider)));
}

bool official(const Provider& provider) { return quilvane::is_codex_official_provider(provider); }

bool non_empty(JsonView value) {
  if (!value.exists() || value.is_null()) return false;
  if (auto text = value.string()) return !trim(*text).empty();
  if (auto* array = value.array()) return !array->empty();
  if (auto* object = value.object()) return !object->empty();
  return true;
}

// ---- Files, by what the operating system gives: each step fails instead of overwriting.

std::error_code read_whole(Files& files, const Path& path, std::string& out) {
  // Only a regular file, opened without waiting and read within the bound of a whole-file read.
  auto read = files.read_file(path);
  if (!read) {
    const std::error_code code = read.error().os_error();
    return code ? code : std::make_error_code(std::errc::io_error);
  }
  out = std::move(*read);
  return {};
}

/// A new file that holds `bytes`; `created` says whether the failure, if any, came after it was made.
struct NewFileResult {
  std::error_code error;
  bool created = true;
};

NewFileResult write_new(const Path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {{errno, std::generic_category()}, false};
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      const int error = errno;
      ::close(fd);
      return {{error, std::generic_category()}};
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return {{errno, std::generic_category()}};
  return {};
}

/// A failure of the file system at Codex's `auth.json`, told as one of that file.
template <class... Args>
std::unexpected<AppError> auth_failed(const Path& auth, fmt::format_string<Args...> format, Args&&... args) {
  return fail_told(Told::Io, {path_text(auth)}, format, std::forward<Args>(args)...);
}

/// Codex's `auth.json` changed while it was being replaced; nothing of ours stays.
AppError auth_changed(std::string_view text = kCodexAuthChangedError) {
  return AppError::message(text).told_as(Told::CodexAuthChangedMeanwhile);
}

bool missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }
bool exists_already(const std::error_code& error) { return error == std::errc::file_exists; }

Outcome<Path> transaction_path(const Path& auth, std::string_view kind) {
  if (!auth.has_parent_path()) return auth_failed(auth, "无效的 Codex auth 路径: {}", auth.string());
  const std::string name = auth.has_filename() ? auth.filename().string() : std::string("auth.json");
  return auth.parent_path() / fmt::format(".{}.quilvane-{}-{}", name, kind, new_uuid());
}

/// Links a transaction file back; an `auth.json` that appeared meanwhile is newer and wins.
Outcome<> relink(const Path& file, const Path& target) {
  std::error_code error;
  fs::create_hard_link(file, target, error);
  if (error && !exists_already(error)) {
    return auth_failed(target, "恢复 Codex auth 事务文件失败 ({} -> {}): {}", file.string(), target.string(),
                       error.message());
  }
  const bool linked = !error;
  fs::remove(file, error);
  if (error) {
    return fail(
        AppError::message(fmt::format(fmt::runtime(linked ? "清理 Codex auth 事务文件失败 ({}): {}"
                                                          : "清理旧 Codex auth 事务文件失败 ({}): {}"),
                                      file.string(), error.message()))
            .told_as(Told::Io, {path_text(target)}));
  }
  return {};
}

/// One guarded replacement of `auth.json`; destroyed unfinished, it rolls back.
class AuthTransaction {
 public:
  AuthTransaction(Files& files, Path auth) : files_(files), auth_(std::move(auth)) {}
  AuthTransaction(const AuthTransaction&) = delete;
  ~AuthTransaction() {
    if (finished_) return;
    if (auto undone = rollback(); !undone) log::error("Codex auth 事务自动回滚失败: {}", undone.error());
  }

  Files& files() const { return files_; }
  const Path& auth() const { return auth_; }
  void claimed(Path file) { claimed_ = std::move(file); }
  void installed(std::string bytes) { installed_ = std::move(bytes); }

  void discard_backup() {
    if (auto file = std::exchange(claimed_, std::nullopt)) {
      std::error_code error;
      fs::remove(*file, error);
      if (error) log::warn("清理旧 Codex auth 事务文件失败 ({}): {}", file->string(), error.message());
    }
  }
  Outcome<> restore_backup() {
    if (auto file = std::exchange(claimed_, std::nullopt)) return relink(*file, auth_);
    return {};
  }
  Outcome<> rollback() {
    const auto installed = std::exchange(installed_, std::nullopt);
    if (!installed) return restore_backup();
    const Path aside = TRY(transaction_path(auth_, "restore-rollback"));
    std::error_code error;
    fs::rename(auth_, aside, error);
    if (missing(error)) {
      discard_backup();
      return {};
    }
    if (error) return auth_failed(auth_, "回滚 Codex auth 失败 ({}): {}", auth_.string(), error.message());
    std::string bytes;
    if (auto read = read_whole(files_, aside, bytes)) {
      return auth_failed(auth_, "读取待回滚 Codex auth 失败 ({}): {}", aside.string(), read.message());
    }
    if (bytes != *installed) {
      // Somebody wrote a newer login after ours: it goes back, the old one is dropped.
      TRY(relink(aside, auth_));
      discard_backup();
      return {};
    }
    fs::remove(aside, error);
    if (error)
      return auth_failed(auth_, "删除待回滚 Codex auth 失败 ({}): {}", aside.string(), error.message());
    return restore_backup();
  }
  void commit() {
    discard_backup();
    finished_ = true;
  }
  Outcome<> rollback_and_finish() {
    auto undone = rollback();
    finished_ = true;
    return undone;
  }

 private:
  Files& files_;
  Path auth_;
  std::optional<Path> claimed_;
  std::optional<std::string> installed_;
  bool finished_ = false;
};

Outcome<> explicit_rollback(AuthTransaction& transaction, AppError error) {
  if (auto undone = transaction.rollback_and_finish(); !undone) {
    return fail_after(error, "{}; 回滚 Codex auth 失败: {}", error.text(), undone.error());
  }
  return fail(std::move(error));
}

/// Claims the `auth.json` the caller read: moved aside, then compared.
Outcome<> claim(AuthTransaction& transaction, const ExpectedAuth& expected) {
  const Path& auth = transaction.auth();
  if (!expected) {
    std::string bytes;
    const auto read = read_whole(transaction.files(), auth, bytes);
    if (!read) return fail(auth_changed());
    if (missing(read)) return {};
    return auth_failed(auth, "读取 Codex auth 失败 ({}): {}", auth.string(), read.message());
  }
  const Path probe = TRY(transaction_path(auth, "restore-probe"));
  std::error_code error;
  fs::create_hard_link(auth, probe, error);
  if (missing(error)) return fail(auth_changed());
  if (error) {
    return fail_told(Told::NoSafeReplace, {path_text(auth)},
                     "Codex auth 所在文件系统不支持安全恢复，原凭据未修改 ({}): {}", auth.string(),
                     error.message());
  }
  fs::remove(probe, error);
  if (error)
    return auth_failed(auth, "清理 Codex auth 事务能力探针失败 ({}): {}", probe.string(), error.message());
  const Path backup = TRY(transaction_path(auth, "restore-backup"));
  fs::rename(auth, backup, error);
  if (missing(error)) return fail(auth_changed());
  if (error) return auth_failed(auth, "认领 Codex auth 失败 ({}): {}", auth.string(), error.message());
  transaction.claimed(backup);
  std::string bytes;
  if (auto read = read_whole(transaction.files(), backup, bytes)) {
    return auth_failed(auth, "读取已认领的 Codex auth 失败 ({}): {}", backup.string(), read.message());
  }
  if (bytes != *expected) {
    if (auto back = transaction.restore_backup(); !back) {
      return fail(auth_changed(
          fmt::format("{}; 恢复较新的 Codex auth 失败: {}", kCodexAuthChangedError, back.error())));
    }
    return fail(auth_changed());
  }
  return {};
}

/// Links the new bytes in as `auth.json`; a file that appeared meanwhile is left alone.
Outcome<> install(AuthTransaction& transaction, const std::string& bytes) {
  const Path& auth = transaction.auth();
  std::error_code error;
  fs::create_directories(auth.parent_path(), error);
  if (error) {
    return explicit_rollback(transaction,
                             AppError::message(fmt::format("创建 Codex auth 目录失败 ({}): {}",
                                                           auth.parent_path().string(), error.message()))
                                 .told_as(Told::Io, {path_text(auth)}));
  }
  auto fresh = transaction_path(auth, "restore-new");
  if (!fresh) return explicit_rollback(transaction, fresh.error());
  std::string failure;
  bool changed = false;
  if (const NewFileResult wrote = write_new(*fresh, bytes); wrote.error) {
    failure = fmt::format(fmt::runtime(wrote.created ? "写入 Codex auth 临时文件失败 ({}): {}"
                                                     : "创建 Codex auth 临时文件失败 ({}): {}"),
                          fresh->string(), wrote.error.message());
  } else {
    fs::create_hard_link(*fresh, auth, error);
    if (exists_already(error)) {
      failure = std::string(kCodexAuthChangedError);
      changed = true;
    } else if (error) {
      failure = fmt::format("安装 Codex auth 失败 ({}): {}", auth.string(), error.message());
    }
  }
  fs::remove(*fresh, error);
  if (!failure.empty()) {
    if (fs::exists(auth, error)) transaction.discard_backup();
    return explicit_rollback(
        transaction,
        changed ? auth_changed(failure) : AppError::message(failure).told_as(Told::Io, {path_text(auth)}));
  }
  transaction.installed(bytes);
  transaction.files().note_written(auth, bytes);
  return {};
}

Outcome<> plain_writes(Files& files, const Json& settings, const std::optional<std::string>& config) {
  const Json* auth = settings.as_object().if_contains("auth");
  const bool empty_auth = auth && auth->is_object() && auth->as_object().empty();
  if (!auth || (empty_auth && config)) {
    if (config) TRY(with_text(write_codex_config_text(files, *config), "写入 Codex config 失败: {}"));
    return {};
  }
  if (!config) {
    if (!empty_auth)
      TRY(with_text(write_json_file(files, get_codex_auth_path(), *auth), "写入 Codex auth 失败: {}"));
    return {};
  }
  return with_text(write_codex_live_files(files, *auth, *config), "写入 Codex 配置失败: {}");
}

/// The guarded writes where no hard link can be made: `auth.json` replaced (or removed, where `bytes` is
/// none) by the laid-over write, only while it holds what was read, then `config.toml`. A failed config
/// write puts the login read back.
Outcome<> one_rename_writes(Files& files, const std::optional<std::string>& bytes,
                            const std::optional<std::string>& config, const ExpectedAuth& expected) {
  const Path auth = get_codex_auth_path();
  if (TRY(read_codex_auth_text(files)) != expected) return fail(auth_changed());
  if (bytes) {
    TRY(with_text(files.write_file_atomically(auth, *bytes), "写入 Codex auth 失败: {}"));
  } else {
    TRY(with_text(files.delete_file(auth), "删除 Codex auth 失败: {}"));
  }
  if (!config) return {};
  if (auto wrote = write_codex_config_text(files, *config); !wrote) {
    if (auto back = expected ? files.write_file_atomically(auth, *expected) : files.delete_file(auth); !back)
      log::warn("恢复 Codex auth 失败 ({}): {}", auth.string(), back.error());
    return fail(told_as_cause(
        AppError::message(fmt::format("写入 Codex config 失败: {}", wrote.error().text())), wrote.error()));
  }
  return {};
}

Outcome<> guarded_writes(Files& files, const Json& settings, const std::optional<std::string>& config,
                         const ExpectedAuth& expected) {
  const Json& auth_value = settings.as_object().at("auth");
  std::optional<std::string> bytes;
  if (!(auth_value.is_object() && auth_value.as_object().empty())) bytes = write_json_pretty(auth_value);
  AuthTransaction transaction(files, get_codex_auth_path());
  if (auto claimed = claim(transaction, expected);
      !claimed && claimed.error().told() == Told::NoSafeReplace) {
    // Where the file system makes no hard links: the one-rename write the switches make there, laid over
    // the file as it is now, and only where it still holds the login read.
    return one_rename_writes(files, bytes, config, expected);
  } else if (!claimed) {
    return claimed;
  }
  if (bytes) TRY(install(transaction, *bytes));
  if (config) {
    if (auto wrote = write_codex_config_text(files, *config); !wrote) {
      return explicit_rollback(
          transaction,
          told_as_cause(AppError::message(fmt::format("写入 Codex config 失败: {}", wrote.error().text())),
                        wrote.error()));
    }
  }
  transaction.commit();
  return {};
}

}  // namespace

bool codex_auth_key_is_placeholder(const Json& auth) {
  return JsonView(auth)["OPENAI_API_KEY"] == kProxyPlaceholder;
}

Outcome<std::optional<std::string>> read_codex_auth_text(Files& files) {
  const Path path = get_codex_auth_path();
  std::string bytes;
  const auto read = read_whole(files, path, bytes);
  if (missing(read)) return std::optional<std::string>();
  if (read) return auth_failed(path, "读取 Codex auth 失败 ({}): {}", path.string(), read.message());
  return std::optional<std::string>(std::move(bytes));
}

Outcome<std::optional<Json>> parse_codex_auth_text(const std::optional<std::string>& text) {
  if (!text) return std::optional<Json>();
  auto parsed = parse_json(*text);
  if (!parsed)
    return fail_told(Told::Json, {path_text(get_codex_auth_path())}, "读取 Codex auth 失败: {}",
                     parsed.error());
  return std::optional<Json>(std::move(*parsed));
}

CodexLoginState codex_official_login_state(Files& files, std::string_view config) {
  if (config.find("cli_auth_credentials_store") != std::string_view::npos) {
    const auto document = toml::Document::parse(config);
    if (!document) return CodexLoginState::Undetermined;
    if (const auto store = document->get_string({"cli_auth_credentials_store"})) {
      if (*store == "ephemeral") return CodexLoginState::No;
      if (*store != "file") return CodexLoginState::Undetermined;
    }
  }
  const auto text = read_codex_auth_text(files);
  const auto parsed = text ? parse_codex_auth_text(*text) : Outcome<std::optional<Json>>(fail(text.error()));
  if (!parsed) {
    log::warn("Codex auth.json 不可读，按未登录处理: {}", parsed.error());
    return CodexLoginState::No;
  }
  if (!*parsed || !(*parsed)->is_object() || codex_auth_key_is_placeholder(**parsed))
    return CodexLoginState::No;
  const JsonView auth(**parsed);
  const auto yes = [](bool value) { return value ? CodexLoginState::Yes : CodexLoginState::No; };
  const auto by_key = [&] { return yes(extract_codex_auth_api_key(**parsed).has_value()); };
  const auto by_tokens = [&] {
    const JsonView tokens = auth["tokens"];
    return yes(tokens.is_object() && (non_empty(tokens["id_token"]) || non_empty(tokens["access_token"]) ||
                                      non_empty(tokens["refresh_token"])));
  };
  const auto by_pat = [&] { return yes(non_empty(auth["personal_access_token"])); };
  const JsonView mode = auth["auth_mode"];
  if (!mode.has_value()) {
    if (auth["personal_access_token"].has_value()) return by_pat();
    if (auth["bedrock_api_key"].has_value() || auth["bedrock_access_keys"].has_value())
      return CodexLoginState::No;
    if (auth["OPENAI_API_KEY"].has_value()) return by_key();
    return by_tokens();
  }
  if (mode == "apikey") return by_key();
  if (mode == "chatgpt" || mode == "chatgptAuthTokens") return by_tokens();
  if (mode == "personalAccessToken") return by_pat();
  if (mode == "agentIdentity") return yes(non_empty(auth["agent_identity"]));
  return CodexLoginState::No;
}

namespace {

/// A provider table that reads its key from a variable: where this program holds the variable the proxy
/// sends the key, and Codex is asked for none (it would not start without the variable); else Codex sends
/// the key it holds, which the proxy passes on.
std::string without_variable_held_here(std::string text, LeftUndone& undone) {
  auto document = toml::Document::parse(text);
  if (!document) return text;
  const auto active = get_codex_model_provider(*document);
  if (!active) return text;
  const toml::KeyPath path{"model_providers", *active, "env_key"};
  const auto variable = document->get_string(path);
  if (!variable || is_blank(*variable)) return text;
  const std::string name(trim(*variable));
  const auto held = get_env(name.c_str());
  if (!held || is_blank(*held)) {
    undone.name(warning(Told::TakeoverKeyVariableUnset, {app_id(AppType::Codex), name}));
    return text;
  }
  document->remove(path);
  return document->print();
}

}  // namespace

Outcome<> build_codex_takeover_settings(Json& settings, std::string_view codex_url, const Provider& provider,
                                        LeftUndone& undone) {
  if (!settings.is_object() && !settings.is_null())
    return fail(AppError::message("Codex 配置必须是 JSON 对象"));
  JsonObject& root = ensure_object(settings);
  const bool is_official = official(provider);
  if (!is_official) {
    Json& auth = root["auth"];
    if (!auth.is_object()) auth = JsonObject();
    auth.as_object()["OPENAI_API_KEY"] = kProxyPlaceholder;
  }
  std::string text(JsonView(settings)["config"].text());
  if (is_official) {
    const auto routed = [&]() -> Outcome<std::string> {
      toml::Document document = TRY(as_text(parse_codex_config(text)));
      document.remove({"experimental_bearer_token"});
      TRY(with_text(document.set_string({"model_provider"}, kCodexOfficialRoute), "{}"));
      const toml::KeyPath providers{"model_providers"};
      if (document.kind(providers) != toml::ItemKind::None && !document.is_table_like(providers)) {
        return fail(AppError::message("Invalid Codex config.toml: model_providers must be a table"));
      }
      strip_codex_bearer_placeholders(document);
      std::string_view url = codex_url;
      while (url.ends_with('/')) url.remove_suffix(1);
      document.remove({"model_providers", std::string(kCodexOfficialRoute)});
      TRY(with_text(insert_codex_table(document, {"model_providers", std::string(kCodexOfficialRoute)},
                                       build_codex_provider_table(url, false)),
                    "{}"));
      return as_text(print_codex_config(document));
    }();
    if (!routed) return fail_after(routed.error(), "生成 Codex 官方接管配置失败: {}", routed.error());
    text = *routed;
  } else {
    text = TRY(with_text(set_codex_config_field(text, "base_url", codex_url), "更新 Codex 代理地址失败: {}"));
    text = without_variable_held_here(std::move(text), undone);
    text =
        TRY(with_text(set_codex_config_field(text, "wire_api", "responses"), "更新 Codex wire_api 失败: {}"));
    const CodexProviderFacts facts{provider.name, provider.settings_config, std::nullopt, std::nullopt};
    if (const auto model = codex_config_model(facts)) {
      text = TRY(with_text(set_codex_config_field(text, "model", *model), "更新 Codex 上游模型失败: {}"));
    }
  }
  root["config"] = text;
  const JsonView catalog = JsonView(provider.settings_config)["modelCatalog"];
  root["modelCatalog"] = catalog.exists() ? catalog.copy() : Json(JsonObject{{"models", JsonArray()}});
  return {};
}

Outcome<> write_codex_takeover_live(Files& files, const Json& settings, const Provider& provider) {
  const bool is_official = official(provider);
  std::optional<std::string> account;
  if (is_official && provider.meta) {
    account = get_bound_account_id(*provider.meta, "codex_oauth");
    if (account && trim(*account).empty()) account.reset();
  }
  const Json* auth = settings.is_object() ? settings.as_object().if_contains("auth") : nullptr;
  const bool placeholder = auth && codex_auth_key_is_placeholder(*auth);
  const auto no_auth = [](std::string_view text) {
    return fail(
        AppError::message(text).told_as(Told::ProviderSettingsIncomplete, {app_id(AppType::Codex), "auth"}));
  };
  if (!is_official && (!settings.is_object() || !placeholder)) return no_auth("Codex 配置缺少 auth 字段");
  const std::string text =
      TRY(with_text(build_codex_model_catalog_if_present(files, settings, JsonView(settings)["config"].text(),
                                                         upstream_class(provider)),
                    "写入 Codex 配置失败: {}"));
  if (is_official && account) {
    if (!auth) return no_auth("Codex 托管官方配置缺少 auth 字段");
    TRY(with_text(write_codex_third_party_live(files, "official", *auth, text), "写入 Codex 配置失败: {}"));
    return with_text(write_codex_managed_oauth_marker(files, *auth, *account),
                     "记录 Codex 托管认证标记失败: {}");
  }
  if (is_official) return with_text(write_codex_config_text(files, text), "写入 Codex 配置失败: {}");
  std::string routed = TRY(with_text(write_codex_bearer_token(*auth, text), "写入 Codex 配置失败: {}"));
  if (!is_xai_oauth_provider(provider) && !is_github_copilot_provider(provider)) {
    const CodexLoginState state = codex_official_login_state(files, routed);
    if (state != CodexLoginState::Undetermined) {
      routed = TRY(with_text(set_codex_requires_openai_auth(routed, state == CodexLoginState::Yes),
                             "写入 Codex 配置失败: {}"));
    }
  }
  return with_text(write_codex_config_text(files, routed), "写入 Codex 配置失败: {}");
}

Outcome<> apply_codex_takeover_live(Files& files, const Projection& projection, const Provider& provider,
                                    std::string_view codex_url, std::optional<std::string> expected_account,
                                    std::optional<std::string> expected_refresh_token, LeftUndone& undone) {
  const auto current = read_codex_live_config(files);
  const Provider resolved = TRY(with_text(resolve_live_settings(projection, AppType::Codex, provider, undone),
                                          "构建 codex 有效配置失败: {}"));
  Json settings = resolved.settings_config;
  if (current) TRY(merge_toml_mcp_servers(settings, *current));
  TRY(build_codex_takeover_settings(settings, codex_url, provider, undone));
  if (expected_account && expected_refresh_token) {
    TRY(as_text(verify_codex_managed_live_auth(files, *expected_account, *expected_refresh_token)));
  }
  return write_codex_takeover_live(files, settings, provider);
}

Outcome<> restore_codex_live_files(Files& files, const Json& settings,
                                   const std::optional<ExpectedAuth>& expected) {
  if (!settings.is_object()) return {};
  const JsonView view(settings);
  std::optional<FileSnapshot> catalog;
  if (expected && view["config"].is_string() && view["modelCatalog"].exists()) {
    catalog = TRY(with_text(files.capture_file_snapshot(get_codex_model_catalog_path()),
                            "捕获 Codex 模型目录失败: {}"));
  }
  const auto restore_catalog = [&](AppError error) -> Outcome<> {
    if (catalog) {
      if (auto back = files.restore_file_snapshot(*catalog); !back) {
        return fail_after(error, "{}; 回滚 Codex 模型目录失败: {}", error.text(), back.error().text());
      }
    }
    return fail(std::move(error));
  };
  std::optional<std::string> config;
  if (auto text = view["config"].string()) {
    auto built =
        build_codex_model_catalog_if_present(files, settings, *text, CodexUpstreamClass::ChatCompletions);
    if (!built)
      return restore_catalog(told_as_cause(
          AppError::message(fmt::format("写入 Codex 配置失败: {}", built.error().text())), built.error()));
    config = std::move(*built);
  }
  if (!expected || !view["auth"].exists()) return plain_writes(files, settings, config);
  if (auto written = guarded_writes(files, settings, config, *expected); !written)
    return restore_catalog(written.error());
  return {};
}

void settle_codex_auth_transactions() {
  const Path auth = get_codex_auth_path();
  const std::string prefix = fmt::format(".{}.quilvane-", auth.filename().string());
  std::vector<Path> left;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(auth.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
  }
  if (left.empty()) return;
  if (!fs::exists(auth, error)) {
    for (const std::string_view kind : {"restore-backup-", "restore-rollback-", "restore-new-"}) {
      const auto found = std::ranges::find_if(left, [&](const Path& file) {
        return file.filename().string().starts_with(prefix + std::string(kind));
      });
      if (found == left.end()) continue;
      fs::create_hard_link(*found, auth, error);
      if (error) {
        log::error("恢复 Codex auth 事务文件失败 ({}): {}", found->string(), error.message());
        return;
      }
      log::warn("Codex auth.json 在上次退出时缺失，已从事务文件恢复: {}", found->string());
      break;
    }
  }
  for (const Path& file : left) {
    fs::remove(file, error);
    if (error) log::warn("清理 Codex auth 事务文件失败 ({}): {}", file.string(), error.message());
  }
}

}  // namespace quilvane
