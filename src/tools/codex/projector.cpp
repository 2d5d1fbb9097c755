// Codex's `auth.json`, `config.toml` and generated model catalog.
#include "base/log.h"
#include "base/text.h"
#include "convert/codex_provider_kind.h"
#include "formats/toml_document.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_managed_auth.h"
#include "live/codex/codex_model_catalog.h"
#include "live/codex/codex_unified_routing.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "projection/live_projector.h"
#include "projection/live_settings.h"
#include "settings/tool_paths.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

/// Which wire format the provider's upstream speaks, from the provider's own option.
CodexUpstreamClass upstream_class(const Provider& provider) {
  const auto format = declared_api_format(provider);
  if (format == ApiFormat::Anthropic) return CodexUpstreamClass::AnthropicMessages;
  if (format == ApiFormat::OpenAiChat) return CodexUpstreamClass::ChatCompletions;
  return CodexUpstreamClass::NativeResponses;
}

/// The live write moves a third-party key from `auth` into the provider table's bearer token; this puts it
/// back where the provider keeps it.
void restore_bearer_token(const Provider& stored, Json& live) {
  if (has_category(stored, ProviderCategory::Official)) return;
  const Json own_auth = JsonView(stored.settings_config)["auth"].copy();
  // A ChatGPT sign-in has no key to restore.
  if (!extract_codex_auth_api_key(own_auth) && codex_auth_has_non_key_entries(own_auth)) return;
  std::string config(JsonView(live)["config"].text());
  const auto token = extract_codex_bearer_token(config);
  if (!token) return;
  if (!is_blank(config) && config.find("experimental_bearer_token") != std::string::npos) {
    auto document = toml::Document::parse(config);
    if (!document) {
      log::warn("Failed to restore Codex settings while backfilling '{}': Invalid Codex config.toml: {}",
                stored.id, document.error());
      return;
    }
    const auto remove_if_set = [&](toml::KeyPath path) {
      if (const auto value = document->get_string(path); value && !is_blank(*value)) document->remove(path);
    };
    if (const auto active = get_codex_model_provider(*document))
      remove_if_set({"model_providers", *active, "experimental_bearer_token"});
    remove_if_set({"experimental_bearer_token"});
    config = document->print();
  }
  if (!live.is_object()) return;
  live.as_object()["config"] = std::move(config);
  Json auth = own_auth.is_null() ? Json(JsonObject()) : own_auth;
  if (auth.is_object()) auth.as_object()["OPENAI_API_KEY"] = *token;
  live.as_object()["auth"] = std::move(auth);
}

/// The MCP tables are the MCP projection's; they never belong to a provider.
void strip_mcp_tables(Json& live, std::string_view provider_id) {
  const auto config = JsonView(live)["config"].string();
  if (!config || config->find("mcp") == std::string_view::npos) return;
  auto document = toml::Document::parse(*config);
  if (!document) {
    log::warn("Failed to strip mcp_servers while backfilling '{}': Invalid Codex config.toml: {}",
              provider_id, document.error());
    return;
  }
  bool removed = document->remove({"mcp_servers"});
  if (document->is_table_like({"mcp"})) {
    removed = document->remove({"mcp", "servers"}) || removed;
    if (document->keys({"mcp"}).empty()) document->remove({"mcp"});
  }
  if (removed && live.is_object()) live.as_object()["config"] = document->print();
}

/// An official provider bound to a ChatGPT account is written with the account's current tokens.
Result<> fill_codex_account_auth(CodexAccountTokens* accounts, Provider& resolved, LeftUndone& undone) {
  const auto account = resolved.meta ? get_bound_account_id(*resolved.meta, "codex_oauth") : std::nullopt;
  if (!account || trim(*account).empty()) return {};
  if (!accounts)
    return fail_message("Codex OAuth 账号 {} 认证失败，请重新登录 ChatGPT 账号: {}", trim(*account),
                        "accounts are not available");
  Json auth = TRY(accounts->live_auth(trim(*account), undone));
  if (!resolved.settings_config.is_object())
    return fail(AppError::config("Codex 供应商配置必须是 JSON 对象"));
  resolved.settings_config.as_object()["auth"] = std::move(auth);
  return {};
}

/// xAI and Copilot sign-ins reach Codex through the local proxy, so Codex must not ask for an OpenAI login
/// of its own. Anything unexpected leaves the settings as they are.
void stop_requiring_openai_login(Json& settings) {
  const auto config = JsonView(settings)["config"].string();
  if (!settings.is_object() || !config) return;
  auto document = toml::Document::parse(*config);
  if (!document) return;
  const auto id = get_codex_model_provider(*document);
  if (!id || !is_custom_codex_provider_id(*id)) return;
  const toml::KeyPath key = {"model_providers", *id, "requires_openai_auth"};
  if (document->get_bool(key) != true || !document->set(key, Json(false))) return;
  settings.as_object()["config"] = document->print();
}

class CodexProjector final : public LiveProjector {
 public:
  Result<Json> read_live(Files& files) override {
    Json live = TRY(read_codex_live_settings(files));
    const auto config = read_codex_config_text(files);
    if (!config) return live;
    if (auto catalog = rebuild_codex_model_catalog(files, *config, get_codex_config_dir());
        catalog && live.is_object())
      live.as_object()["modelCatalog"] = std::move(*catalog);
    return live;
  }

  Result<> write_live(Files& files, const Provider& provider) override {
    const Json& settings = provider.settings_config;
    if (!settings.is_object()) return fail(AppError::config("Codex 供应商配置必须是 JSON 对象"));
    const Json* auth = settings.as_object().if_contains("auth");
    if (!auth) return fail(AppError::config("Codex 供应商配置缺少 'auth' 字段"));
    std::optional<std::string_view> config = JsonView(settings)["config"].string();
    std::optional<std::string_view> category;
    if (provider.category) category = *provider.category;
    TRY(write_codex_live_with_catalog(files, settings, category, *auth, config, upstream_class(provider)));
    if (provider.meta) {
      if (const auto account = get_bound_account_id(*provider.meta, "codex_oauth")) {
        TRY(write_codex_managed_oauth_marker(files, *auth, *account));
      }
    }
    return {};
  }

  Result<> resolve_login(Provider& resolved, CodexAccountTokens* accounts, LeftUndone& undone) override {
    if (is_codex_official_provider(resolved)) {
      resolved.category = "official";
      TRY(fill_codex_account_auth(accounts, resolved, undone));
    }
    if (is_xai_oauth_provider(resolved) || is_github_copilot_provider(resolved))
      stop_requiring_openai_login(resolved.settings_config);
    return {};
  }

  std::vector<Path> live_files() override {
    return {get_codex_auth_path(), get_codex_config_path(), get_codex_model_catalog_path(),
            get_codex_managed_oauth_marker_path()};
  }

  Json sanitize_backfill(const Provider& stored, Json live) override {
    const Json& own = stored.settings_config;
    restore_bearer_token(stored, live);
    // A signed-in account's tokens stay in the account store, never in the provider, which keeps its own
    // login member also where the files read back hold none (a takeover's kept copy of the official login).
    if (stored.meta && get_bound_account_id(*stored.meta, "codex_oauth") && live.is_object()) {
      live.as_object()["auth"] = JsonView(own)["auth"].exists() ? JsonView(own)["auth"].copy() : JsonObject();
    }
    strip_mcp_tables(live, stored.id);
    // The shared-history routing is injected on every write of the official provider.
    if (has_category(stored, ProviderCategory::Official) || is_codex_official_provider(stored)) {
      if (auto stripped = codex_settings_config_without_routing(live); !stripped) {
        log::warn("Failed to strip unified session bucket while backfilling '{}': {}", stored.id,
                  stripped.error());
      }
    }
    // The live files never carry the catalog settings themselves.
    if (JsonView(own)["modelCatalog"].exists() && live.is_object()) {
      live.as_object()["modelCatalog"] = JsonView(own)["modelCatalog"].copy();
    }
    return live;
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_codex_projector() { return std::make_unique<CodexProjector>(); }

}  // namespace quilvane
