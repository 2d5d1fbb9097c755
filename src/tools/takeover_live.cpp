#include "tools/takeover_live.h"

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "formats/toml_document.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "live/gemini/gemini_config.h"
#include "live/grok/grok_config.h"
#include "mcp/toml_mcp_tables.h"
#include "model/tool_traits.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "platform/thread_files.h"
#include "projection/live_settings.h"
#include "settings/tool_paths.h"
#include "store/provider_store.h"
#include "tools/takeover_facet.h"

namespace quilvane {

namespace {

constexpr std::array kClaudeCredentialKeys = {
    std::string_view("ANTHROPIC_AUTH_TOKEN"), std::string_view("ANTHROPIC_API_KEY"),
    std::string_view("OPENROUTER_API_KEY"), std::string_view("OPENAI_API_KEY")};

std::string_view json_kind(const Json& value) {
  if (value.is_bool()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return "array";
}

class DatabaseDirectory final : public ProviderDirectory {
 public:
  explicit DatabaseDirectory(Database& db) : db_(db) {}
  Result<bool> has_provider(AppType app, std::string_view id) override {
    return TRY(get_provider_by_id(db_, id, app)).has_value();
  }
  Result<std::optional<std::string>> current_provider_id(AppType app) override {
    return get_current_provider_id(db_, app);
  }

 private:
  Database& db_;
};

}  // namespace

bool is_takeover_app(AppType app) { return tool_traits(app).takeover; }

std::string_view app_variant_name(AppType app) { return tool_traits(app).variant_name; }

namespace {

Outcome<Path> existing_claude_settings() {
  Path path = get_claude_settings_path();
  if (!path_exists(path))
    return fail_told(Told::ToolFileMissing, {app_id(AppType::Claude), path_text(path)},
                     "Claude 配置文件不存在");
  return path;
}

/// The file read as one object: none (an empty file's null) reads as an empty one.
Outcome<> refuse_claude_root(const Path& path, const Json& value) {
  if (value.is_null() || value.is_object()) return {};
  return fail_told(Told::FileNotAnObject, {path_text(path)},
                   "Claude 配置文件格式错误：根节点必须是 JSON 对象（当前为 {}），路径: {}", json_kind(value),
                   path.string());
}

}  // namespace

Outcome<Json> read_claude_live_config() {
  const Path path = TRY(existing_claude_settings());
  Json value = TRY(with_text(read_json_file(path), "读取 Claude 配置失败: {}"));
  TRY(refuse_claude_root(path, value));
  if (value.is_null()) return Json(JsonObject());
  return value;
}

Outcome<std::shared_ptr<const Json>> look_at_claude_live_config() {
  const Path path = TRY(existing_claude_settings());
  auto value = TRY(with_text(read_json_file_shared(path), "读取 Claude 配置失败: {}"));
  TRY(refuse_claude_root(path, *value));
  if (value->is_null()) return std::make_shared<const Json>(JsonObject());
  return value;
}

Outcome<Json> read_codex_live_config() {
  return with_text(with_thread_files(read_codex_live_settings), "读取 Codex Live 配置失败: {}");
}

Outcome<Json> read_gemini_live_config() {
  if (!path_exists(get_gemini_env_path()))
    return fail(
        AppError::localized("takeover.env_missing", "Gemini .env 文件不存在",
                            "Gemini's .env file does not exist")
            .told_as(Told::ToolFileMissing, {app_id(AppType::Gemini), path_text(get_gemini_env_path())}));
  const GeminiEnv env = TRY(with_text(with_thread_files(read_gemini_env), "读取 Gemini env 失败: {}"));
  return gemini_env_to_json(env);
}

Outcome<Json> read_grokbuild_live_config() {
  return with_text(with_thread_files(read_grok_live_settings), "读取 Grok Build 配置失败: {}");
}

Outcome<Json> read_takeover_live_config(AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail_told(Told::TakeoverUnsupported, {app_id(app)}, "该应用不支持代理功能");
  return facet->read_live();
}

Outcome<> write_claude_live_config(const Json& value) {
  const Json settings = migrate_claude_api_format_fields(value);
  return with_text(write_json_file(get_claude_settings_path(), settings), "写入 Claude 配置失败: {}");
}

Outcome<> write_gemini_live_config(const Json& value) {
  return with_text(with_thread_files(write_gemini_env, gemini_env_from_settings(value)),
                   "写入 Gemini env 失败: {}");
}

Outcome<> write_grokbuild_live_config(const Json& value) {
  return with_text(with_thread_files(write_grok_live_config, value), "写入 Grok Build 配置失败: {}");
}

bool claude_config_has_proxy_placeholder(const Json& value) {
  const JsonView env = JsonView(value)["env"];
  if (!env.is_object()) return false;
  return std::ranges::any_of(kClaudeCredentialKeys,
                             [&](std::string_view key) { return env[key] == kProxyPlaceholder; });
}

bool codex_config_has_proxy_placeholder(const Json& value) {
  const JsonView view(value);
  if (!view.is_object()) return false;
  if (view["auth"]["OPENAI_API_KEY"] == kProxyPlaceholder) return true;
  const auto config = view["config"].string();
  if (!config) return false;
  if (extract_codex_bearer_token(*config) == kProxyPlaceholder) return true;
  if (config->find(kCodexOfficialRoute) == std::string_view::npos) return false;
  const auto document = toml::Document::parse(*config);
  return document && document->get_string({"model_provider"}) == kCodexOfficialRoute;
}

bool gemini_config_has_proxy_placeholder(const Json& value) {
  return JsonView(value)["env"]["GEMINI_API_KEY"] == kProxyPlaceholder;
}

bool grokbuild_config_has_proxy_placeholder(const Json& value) {
  const auto config = JsonView(value)["config"].string();
  return config && grok_api_key_is_proxy_placeholder(*config);
}

bool value_has_proxy_placeholder(AppType app, const Json& value) {
  const TakeoverFacet* facet = takeover_facet(app);
  return facet && facet->has_placeholder(value);
}

bool live_config_has_proxy_placeholder(AppType app) {
  if (!is_takeover_app(app)) return false;
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return false;
  const auto live = facet->look_at_live();
  return live && facet->has_placeholder(**live);
}

bool any_live_config_has_proxy_placeholder() {
  return std::ranges::any_of(takeover_apps(), live_config_has_proxy_placeholder);
}

bool is_local_proxy_url(std::string_view url) {
  std::string_view text = trim(url);
  if (!text.starts_with("http://")) return false;
  text.remove_prefix(7);
  // The whole host is compared: it ends where the port, the path, the query or the fragment begins. A bare
  // IPv6 address carries colons of its own, so there the host runs to the path.
  std::string_view host;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
  } else if (text.starts_with("::")) {
    host = text.substr(0, text.find_first_of("/?#"));
  } else {
    host = text.substr(0, text.find_first_of(":/?#"));
  }
  text.remove_prefix(host.size());
  if (!text.empty() && std::string_view(":/?#").find(text.front()) == std::string_view::npos) return false;
  constexpr std::array kHosts = {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                 std::string_view("0.0.0.0"),   std::string_view("[::1]"),
                                 std::string_view("[::]"),      std::string_view("::1"),
                                 std::string_view("::")};
  return std::ranges::find(kHosts, host) != kHosts.end();
}

Outcome<std::optional<Provider>> find_current_provider(Database& db, SettingsStore& settings, AppType app) {
  DatabaseDirectory directory(db);
  const auto id = with_thread_files(
      [&](Files& files) { return settings.get_effective_current_provider(files, directory, app); });
  if (!id)
    return fail_after(id.error(), "获取 {} 当前供应商失败: {}", app_variant_name(app), id.error().text());
  if (!*id) return std::optional<Provider>();
  auto provider = get_provider_by_id(db, **id, app);
  if (!provider)
    return fail_after(provider.error(), "读取 {} 当前供应商失败: {}", app_variant_name(app),
                      provider.error().text());
  return std::move(*provider);
}

Outcome<Provider> current_provider_for_takeover(Database& db, SettingsStore& settings, AppType app) {
  auto provider = TRY(find_current_provider(db, settings, app));
  if (!provider)
    return fail_told(Told::NoProvidersConfigured, {}, "{} 当前供应商不存在，无法接管 Live 配置",
                     app_variant_name(app));
  return std::move(*provider);
}

Outcome<bool> current_codex_provider_is_official(Database& db, SettingsStore& settings) {
  const auto provider = TRY(find_current_provider(db, settings, AppType::Codex));
  return !provider || is_codex_official_provider(*provider);
}

Outcome<> merge_toml_mcp_servers(Json& settings, const Json& existing) {
  if (!settings.is_object()) return fail(AppError::message("TOML 应用备份必须是 JSON 对象"));
  const std::string_view new_text = JsonView(settings)["config"].text();
  auto target = trim(new_text).empty()
                    ? Outcome<toml::Document>(toml::Document())
                    : with_text(toml::Document::parse(new_text), "解析新的 config.toml 失败: {}");
  if (!target) return fail(target.error());
  const std::string_view old_text = JsonView(existing)["config"].text();
  if (!trim(old_text).empty()) {
    const toml::Document source =
        TRY(with_text(toml::Document::parse(old_text), "解析现有 config.toml 备份失败: {}"));
    const toml::KeyPath servers{"mcp_servers"};
    if (source.kind(servers) != toml::ItemKind::None) {
      if (target->kind(servers) == toml::ItemKind::None) {
        TRY(with_text(target->copy_item(source, servers, servers), "{}"));
      } else if (source.is_table_like(servers) && target->is_table_like(servers)) {
        for (const std::string& key : source.keys(servers)) {
          const toml::KeyPath entry{"mcp_servers", key};
          if (target->kind(entry) == toml::ItemKind::None)
            TRY(with_text(target->copy_item(source, entry, entry), "{}"));
        }
      } else {
        log::warn("config.toml contains a non-table mcp_servers section; skipping MCP merge");
      }
    }
  }
  settings.as_object()["config"] = target->print();
  return {};
}

Outcome<bool> change_toml_mcp_server(Json& settings, std::string_view id, const Json* spec) {
  const auto text = JsonView(settings)["config"].string();
  if (!text || !settings.is_object()) return false;
  toml::Document document =
      trim(*text).empty() ? toml::Document()
                          : TRY(with_text(toml::Document::parse(*text), "解析 config.toml 备份失败: {}"));
  if (spec) {
    if (document.kind({"mcp_servers"}) != toml::ItemKind::None && !document.is_table_like({"mcp_servers"}))
      return fail(AppError::message("config.toml 备份的 mcp_servers 不是表"));
    TRY(with_text(put_server_table(document, id, json_spec_to_toml_table(*spec)), "{}"));
  } else if (!document.remove({"mcp_servers", std::string(id)})) {
    return false;
  }
  std::string printed = document.print();
  if (printed == *text) return false;
  settings.as_object()["config"] = std::move(printed);
  return true;
}

}  // namespace quilvane
