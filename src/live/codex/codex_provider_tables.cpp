#include "live/codex/codex_provider_tables.h"

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_managed_auth.h"
#include "live/codex/codex_unified_routing.h"
#include "platform/json_files.h"
#include "settings/settings_store.h"

namespace quilvane {
namespace {

const toml::KeyPath kProviders{"model_providers"};
constexpr std::array<std::string_view, 3> kReservedIds = {"openai", "ollama", "lmstudio"};

toml::KeyPath provider_path(std::string_view id) { return {"model_providers", std::string(id)}; }
toml::KeyPath member_path(toml::KeyPath table, std::string_view key) {
  table.emplace_back(key);
  return table;
}
bool has_member(const toml::Document& document, const toml::KeyPath& table, std::string_view key) {
  return document.kind(member_path(table, key)) != toml::ItemKind::None;
}

/// Edits of the document fail only on a defect of the editor; they surface as a broken config text.
Result<> edited(Result<void, std::string> result) {
  if (!result) return fail_message("Invalid Codex config.toml: {}", result.error());
  return {};
}

std::optional<toml::Document> parse_quietly(std::string_view config) {
  auto document = toml::Document::parse(config);
  if (!document) return std::nullopt;
  return std::move(*document);
}

/// The active provider's id when it is custom and its table is table-like.
std::optional<std::string> active_custom_provider(const toml::Document& document) {
  auto id = get_codex_model_provider(document);
  if (!id || !is_custom_codex_provider_id(*id) || !document.is_table_like(kProviders) ||
      !document.is_table_like(provider_path(*id)))
    return std::nullopt;
  return id;
}

bool non_blank_string(const toml::Document& document, const toml::KeyPath& path) {
  const auto text = document.get_string(path);
  return text && !is_blank(*text);
}

AppError config_missing() {
  return AppError::localized("provider.codex.config.missing",
                             "Codex 第三方供应商缺少 config.toml 配置，无法写入 bearer token",
                             "Codex third-party provider is missing config.toml, cannot write bearer token");
}

/// Codex refuses these tables outright, so the configuration is refused before it reaches the file.
Result<> check_provider_tables(std::string_view config) {
  if (config.find("model_providers") == std::string_view::npos) return {};
  const auto document = parse_quietly(config);
  if (!document || !document->is_table_like(kProviders)) return {};
  for (const std::string& id : document->keys(kProviders)) {
    const toml::KeyPath table = provider_path(id);
    if (!document->is_table_like(table)) continue;
    if (id != "amazon-bedrock" && id != "amazon-bedrock-runtime" && has_member(*document, table, "aws")) {
      return fail(AppError::localized(
          "provider.codex.config.invalid_provider_table",
          fmt::format(
              "Codex 0.149 拒绝加载该配置：`aws` 字段仅允许用于内置的 amazon-bedrock / "
              "amazon-bedrock-runtime，[model_providers.{}] 不能携带它。请移除该字段或改用 Bedrock 内置 id",
              id),
          fmt::format(
              "Codex 0.149 refuses to load this config: `aws` is only supported on the built-in "
              "amazon-bedrock / amazon-bedrock-runtime providers, so [model_providers.{}] must not carry "
              "it. Remove the field or use a Bedrock built-in id",
              id)));
    }
    if (!has_member(*document, table, "auth")) continue;
    std::optional<std::string_view> conflict;
    if (document->get_bool(member_path(table, "requires_openai_auth")) == true) {
      conflict = "requires_openai_auth";
    } else if (has_member(*document, table, "env_key")) {
      conflict = "env_key";
    } else if (has_member(*document, table, "experimental_bearer_token")) {
      conflict = "experimental_bearer_token";
    }
    if (conflict) {
      return fail(AppError::localized(
          "provider.codex.config.invalid_provider_table",
          fmt::format("Codex 0.149 拒绝加载该配置：[model_providers.{}] 的 `auth` 不能与 `{}` "
                      "同时存在。请移除其中之一",
                      id, *conflict),
          fmt::format(
              "Codex 0.149 refuses to load this config: `auth` on [model_providers.{}] cannot be combined "
              "with `{}`. Remove one of them",
              id, *conflict)));
    }
  }
  return {};
}

/// Takes the result of a pass that answers nothing when it left the text unchanged.
void apply(std::string& text, std::optional<std::string> changed) {
  if (changed) text = std::move(*changed);
}

}  // namespace

std::string unique_codex_provider_id(const toml::Document& document) {
  constexpr std::string_view base = "quilvane";
  auto taken = [&](const std::string& id) {
    return document.kind(provider_path(id)) != toml::ItemKind::None;
  };
  std::string id(base);
  for (int counter = 2; taken(id); ++counter) id = fmt::format("{}-{}", base, counter);
  return id;
}

bool codex_provider_relies_on_login(const toml::Document& document, const toml::KeyPath& table) {
  return document.get_bool(member_path(table, "requires_openai_auth")) == true &&
         !has_member(document, table, "env_key") && !has_member(document, table, "experimental_bearer_token");
}

bool has_authorization_header(const toml::Document& document, const toml::KeyPath& headers) {
  if (!document.is_table_like(headers)) return false;
  for (const std::string& key : document.keys(headers))
    if (equals_ignore_case(key, "authorization")) return true;
  return false;
}

Result<std::optional<std::string>> relocate_codex_builtin_provider_tables(std::string_view config,
                                                                          bool official, bool has_key) {
  if (config.find("model_providers") == std::string_view::npos) return std::nullopt;
  toml::Document document = TRY(parse_codex_config(config));
  if (!document.is_table_like(kProviders)) return std::nullopt;
  std::vector<std::string_view> found;
  for (std::string_view id : kReservedIds)
    if (document.is_table_like(provider_path(id))) found.push_back(id);
  if (found.empty()) return std::nullopt;

  for (std::string_view id : found) {
    const std::string fresh = unique_codex_provider_id(document);
    const auto current = get_codex_model_provider(document);
    const bool active = current == id || (id == "openai" && !current);
    TRY(edited(document.rename_table(provider_path(id), fresh)));
    const toml::KeyPath table = provider_path(fresh);
    if (document.get_string(member_path(table, "wire_api")) != "responses")
      TRY(edited(document.set_string(member_path(table, "wire_api"), "responses")));
    if (!non_blank_string(document, member_path(table, "name")))
      TRY(edited(document.set_string(member_path(table, "name"), "Custom")));
    const bool relies_on_login = codex_provider_relies_on_login(document, table);
    // A table that leans on the login and has no key to carry stays behind the built-in id, so that the
    // validation can refuse it instead of sending the login elsewhere.
    if (!official && active && !(relies_on_login && !has_key))
      TRY(edited(document.set_string({"model_provider"}, fresh)));
  }
  return TRY(print_codex_config(document));
}

Result<std::optional<std::string>> ensure_codex_provider_names(std::string_view config) {
  if (config.find("model_providers") == std::string_view::npos) return std::nullopt;
  toml::Document document = TRY(parse_codex_config(config));
  if (!document.is_table_like(kProviders)) return std::nullopt;
  bool changed = false;
  for (const std::string& id : collect_custom_codex_provider_keys(document)) {
    const toml::KeyPath name = member_path(provider_path(id), "name");
    if (non_blank_string(document, name)) continue;
    TRY(edited(document.set_string(name, id)));
    changed = true;
  }
  if (!changed) return std::nullopt;
  return TRY(print_codex_config(document));
}

Result<std::optional<std::string>> convert_codex_openai_base_url(std::string_view config) {
  if (config.find("openai_base_url") == std::string_view::npos) return std::nullopt;
  toml::Document document = TRY(parse_codex_config(config));
  if (auto current = get_codex_model_provider(document); current && *current != "openai") return std::nullopt;
  const auto url = document.get_string({"openai_base_url"});
  if (!url || is_blank(*url)) return std::nullopt;
  const bool has_providers = document.kind(kProviders) != toml::ItemKind::None;
  if (has_providers && !document.is_table_like(kProviders)) return std::nullopt;

  const std::string fresh = unique_codex_provider_id(document);
  document.remove({"openai_base_url"});
  TRY(edited(document.set_string({"model_provider"}, fresh)));
  if (!has_providers) TRY(edited(document.create_table(kProviders, toml::TableStyle::Implicit)));
  TRY(edited(insert_codex_table(
      document, provider_path(fresh),
      JsonObject{{"name", "Custom"}, {"base_url", trim(*url)}, {"wire_api", "responses"}})));
  return TRY(print_codex_config(document));
}

Result<std::string> write_codex_bearer_token(const Json& auth, std::string_view config) {
  std::optional<std::string> key = extract_codex_auth_api_key(auth);
  if (!key) key = extract_codex_bearer_token(config);
  std::string text(config);
  apply(text, TRY(relocate_codex_builtin_provider_tables(text, false, key.has_value())));
  apply(text, TRY(ensure_codex_provider_names(text)));
  if (!key) return text;
  apply(text, TRY(convert_codex_openai_base_url(text)));
  if (is_blank(text)) return fail(config_missing());

  toml::Document document = TRY(parse_codex_config(text));
  const auto id = active_custom_provider(document);
  if (!id) {
    TRY(edited(document.set_string({"experimental_bearer_token"}, *key)));
    return print_codex_config(document);
  }
  const toml::KeyPath table = provider_path(*id);
  // A table that authenticates in its own way keeps doing so.
  if (has_member(document, table, "auth") || has_member(document, table, "aws") ||
      has_member(document, table, "env_key"))
    return text;
  if (document.get_bool(member_path(table, "requires_openai_auth")) != true &&
      (has_authorization_header(document, member_path(table, "http_headers")) ||
       has_authorization_header(document, member_path(table, "env_http_headers"))))
    return text;
  TRY(edited(document.set_string(member_path(table, "experimental_bearer_token"), *key)));
  return print_codex_config(document);
}

Result<std::string> set_codex_requires_openai_auth(std::string_view config, bool value) {
  if (config.find("model_providers") == std::string_view::npos) return std::string(config);
  toml::Document document = TRY(parse_codex_config(config));
  const auto id = active_custom_provider(document);
  if (!id) return std::string(config);
  const toml::KeyPath table = provider_path(*id);
  if (!has_member(document, table, "experimental_bearer_token") && !has_member(document, table, "env_key"))
    return std::string(config);
  // Codex reads a missing `requires_openai_auth` as false: a table without it says so already.
  const auto held = document.get_bool(member_path(table, "requires_openai_auth"));
  if (held == value || (!held && !value)) return std::string(config);
  TRY(edited(document.set(member_path(table, "requires_openai_auth"), Json(value))));
  return print_codex_config(document);
}

bool codex_auth_file_is_empty(Files& files) {
  const auto held = read_json_file(files, get_codex_auth_path());
  return held && held->is_object() && held->as_object().empty();
}

namespace {

/// A provider without a key of its own that Codex signs in to with the user's login: its own OpenAI
/// provider at another address, or a table that asks for the login.
bool falls_back_to_login(const toml::Document& document) {
  const auto active = get_codex_model_provider(document);
  const bool custom = active && is_custom_codex_provider_id(*active);
  if ((!active || *active == "openai") && non_blank_string(document, {"openai_base_url"})) return true;
  return custom && document.is_table_like(provider_path(*active)) &&
         codex_provider_relies_on_login(document, provider_path(*active));
}

}  // namespace

bool codex_falls_back_to_login(const Json& auth, std::string_view config) {
  if (is_blank(config) || extract_codex_api_key(&auth, config)) return false;
  std::string text(config);
  auto relocated = relocate_codex_builtin_provider_tables(text, false, false);
  if (!relocated) return false;
  apply(text, std::move(*relocated));
  if (codex_keeps_builtin_login(auth, text)) return false;
  const auto document = is_blank(text) ? std::nullopt : parse_quietly(text);
  return document && falls_back_to_login(*document);
}

bool codex_keeps_builtin_login(const Json& auth, std::string_view config) {
  if (is_blank(config) || !extract_codex_auth_api_key(auth)) return false;
  const auto document = parse_quietly(config);
  return document && codex_uses_builtin_openai(*document);
}

Result<CodexLiveWritePlan> validate_codex_third_party_config(std::optional<std::string_view> category,
                                                             const Json& auth,
                                                             std::optional<std::string_view> config,
                                                             bool preserve_official_auth) {
  if (config) TRY(check_provider_tables(*config));

  if (category == "official") {
    std::optional<std::string> text = owned(config);
    if (text) {
      apply(*text, TRY(relocate_codex_builtin_provider_tables(*text, true, false)));
      apply(*text, TRY(ensure_codex_provider_names(*text)));
    }
    if (settings_store().get_unify_codex_session_history())
      text = TRY(apply_codex_unified_routing(text.value_or("")));
    return CodexLiveWritePlan{std::move(text), codex_auth_has_credentials(auth), false};
  }

  std::string text(config.value_or(""));
  if (config) {
    const auto key = extract_codex_api_key(&auth, text);
    apply(text, TRY(relocate_codex_builtin_provider_tables(text, false, key.has_value())));
    // Codex's own provider reads its key from `auth.json` and its address from `openai_base_url`: a provider
    // on it is written as it stands, its login with it.
    if (codex_keeps_builtin_login(auth, text)) {
      apply(text, TRY(ensure_codex_provider_names(text)));
      return CodexLiveWritePlan{std::move(text), true, false};
    }
    if (key) apply(text, TRY(convert_codex_openai_base_url(text)));
    const auto document = is_blank(text) ? std::nullopt : parse_quietly(text);
    if (document) {
      const auto active = get_codex_model_provider(*document);
      const bool custom = active && is_custom_codex_provider_id(*active);
      const bool openai_base_url = non_blank_string(*document, {"openai_base_url"});
      if (key) {
        if ((!custom && openai_base_url) || (custom && (!document->is_table_like(kProviders) ||
                                                        !document->is_table_like(provider_path(*active))))) {
          return fail(AppError::localized(
              "provider.codex.config.no_custom_provider",
              "Codex 第三方配置必须包含自定义 model_providers 条目以承载 API 密钥（Codex 不识别顶层 "
              "experimental_bearer_token）",
              "A Codex third-party config must define a custom model_providers entry to carry the API key "
              "(Codex "
              "ignores a top-level experimental_bearer_token)"));
        }
      } else if (falls_back_to_login(*document)) {
        return fail(AppError::localized(
            "provider.codex.config.official_auth_fallback",
            "该 Codex 配置没有可用的 API 密钥，而 requires_openai_auth = true（或顶层 openai_base_url）会让 "
            "Codex "
            "回退使用 auth.json 里的登录凭据访问第三方地址。请为供应商填写 API 密钥，或移除该回退指令",
            "This Codex config has no usable API key, and requires_openai_auth = true (or a top-level "
            "openai_base_url) would make Codex fall back to whatever login auth.json holds for a third-party "
            "route. Add an API key to the provider or remove the fallback directive"));
      }
    }
  }
  text = TRY(write_codex_bearer_token(auth, text));
  text = TRY(set_codex_requires_openai_auth(text, preserve_official_auth));
  return CodexLiveWritePlan{std::move(text), false, !preserve_official_auth};
}

Result<> write_codex_third_party_live(Files& files, std::optional<std::string_view> category,
                                      const Json& auth, std::optional<std::string_view> config) {
  const bool preserve = settings_store().get_preserve_codex_official_auth_on_switch();
  const CodexLiveWritePlan plan = TRY(validate_codex_third_party_config(category, auth, config, preserve));
  if (plan.write_auth) return write_codex_live_files(files, auth, plan.config);
  TRY(write_codex_config_text(files, plan.config.value_or("")));
  const Path auth_path = get_codex_auth_path();
  // An empty `auth.json` holds no login that the new provider could be sent: it stays as the user left it.
  if (plan.remove_auth && files.path_exists(auth_path) && !codex_auth_file_is_empty(files)) {
    if (auto removed = files.delete_file(auth_path); !removed)
      log::warn("Failed to remove auth.json after a third-party Codex switch: {}", removed.error());
  }
  return {};
}

Result<bool> remove_stale_codex_key_auth(Files& files, const Json& new_auth) {
  if (codex_auth_has_credentials(new_auth)) return false;
  const Path auth_path = get_codex_auth_path();
  if (!files.path_exists(auth_path)) return false;
  const Json live = TRY(read_json_file(files, auth_path));
  const auto key = JsonView(live)["OPENAI_API_KEY"].string();
  if (!live.is_object() || codex_auth_has_account_credentials(live) || !key || is_blank(*key)) return false;
  TRY(files.delete_file(auth_path));
  return true;
}

}  // namespace quilvane
