// Codex under takeover: `config.toml` points at the proxy (a route of its own for the official login, the
// placeholder as bearer token for everyone else), and giving the files back never overwrites a login that
// Codex renewed meanwhile. A switch to a provider that brings no key in `auth.json` (the official one, or
// one whose key is elsewhere or none) takes out an `auth.json` holding only the key of the one before it.
#include "base/log.h"
#include "base/text.h"
#include "convert/codex_provider_kind.h"
#include "formats/toml_document.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_live_snapshot.h"
#include "live/codex/codex_managed_auth.h"
#include "live/codex/codex_model_catalog.h"
#include "live/codex/codex_provider_tables.h"
#include "live/codex/codex_unified_routing.h"
#include "live/local_proxy_url.h"
#include "model/provider_checks.h"
#include "platform/files.h"
#include "platform/thread_files.h"
#include "settings/settings_store.h"
#include "settings/tool_paths.h"
#include "tools/codex/takeover_files.h"
#include "tools/takeover_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

bool config_points_at_proxy(std::string_view text, std::string_view url) {
  const auto document = toml::Document::parse(text);
  if (!document) return false;
  if (const auto provider = document->get_string({"model_provider"}); provider && !provider->empty()) {
    if (const auto base = document->get_string({"model_providers", *provider, "base_url"})) {
      return points_at_local_proxy(*base, url);
    }
  }
  const auto base = document->get_string({"base_url"});
  return base && points_at_local_proxy(*base, url);
}

class CodexSnapshot final : public LiveSnapshot {
 public:
  explicit CodexSnapshot(CodexLiveSnapshot files) : files_(std::move(files)) {}
  Result<> restore() const override { return with_thread_files(restore_codex_live_snapshot, files_); }

 private:
  CodexLiveSnapshot files_;
};

std::optional<std::string> managed_account(const Provider& provider) {
  if (!provider.meta) return std::nullopt;
  return get_bound_account_id(*provider.meta, "codex_oauth");
}

class CodexTakeover final : public TakeoverFacet {
 public:
  Outcome<Json> read_live() const override { return read_codex_live_config(); }
  bool is_file_member(std::string_view member) const override {
    return member == "auth" || member == "config";
  }

  Outcome<> write_live(const TakeoverContext& context, const Json& value) const override {
    Json snapshot = value;
    const std::optional<std::string> text = TRY(read_codex_auth_text());
    const std::optional<Json> live_auth = TRY(parse_codex_auth_text(text));
    const bool live_login = live_auth && !codex_auth_key_is_placeholder(*live_auth) &&
                            codex_auth_has_account_credentials(*live_auth);
    if (snapshot.is_object()) {
      JsonObject& object = snapshot.as_object();
      if (live_login) {
        if (const auto config = JsonView(snapshot)["config"].string()) {
          const Json auth =
              JsonView(snapshot)["auth"].is_object() ? JsonView(snapshot)["auth"].copy() : Json(JsonObject());
          auto moved = write_codex_bearer_token(auth, *config);
          if (moved) {
            object["config"] = std::move(*moved);
          } else {
            log::warn("Codex 恢复：备份 API key 降级进 config 失败，仅跳过 auth 覆盖: {}", moved.error());
          }
        }
        remove_member(object, "auth");
        log::info("Codex 恢复：live 持有官方 ChatGPT 登录凭据（恒比备份快照新），保留登录，仅恢复 config");
      } else if (!text) {
        if (TRY(current_codex_provider_is_official(context.db(), context.settings))) {
          remove_member(object, "auth");
          log::info("Codex 恢复：保留当前缺失的 auth 状态，仅恢复 config");
        }
      }
      // An empty `auth` in the backup would delete an `auth.json` whose key the user set during takeover; it
      // means "no file" only while the live key is the placeholder.
      const JsonView auth = JsonView(snapshot)["auth"];
      if (auth.is_object() && auth.object()->empty() && text &&
          !(live_auth && codex_auth_key_is_placeholder(*live_auth))) {
        remove_member(object, "auth");
      }
    }
    return restore_codex_live_files(snapshot, std::optional<ExpectedAuth>(text));
  }

  /// Its `config.toml` as a text that reads as TOML, and `auth.json` as an object where the copy keeps it.
  bool is_kept_copy(const Json& kept) const override {
    const JsonView view(kept);
    const auto config = view["config"].string();
    if (!view.is_object() || !config || !toml::Document::parse(*config)) return false;
    return !view["auth"].exists() || view["auth"].is_object();
  }

  bool has_placeholder(const Json& live) const override { return codex_config_has_proxy_placeholder(live); }

  Outcome<> point_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    (void)TRY(read_codex_live_config());
    TRY(repoint_at_proxy(context, urls));
    log::info("Codex Live 配置已接管，代理地址: {}", urls.codex_url);
    return {};
  }

  Outcome<> repoint_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    const Provider provider =
        TRY(current_provider_for_takeover(context.db(), context.settings, AppType::Codex));
    return apply_codex_takeover_live(context.projection, provider, urls.codex_url, std::nullopt, std::nullopt,
                                     context.undone);
  }

  bool points_at_proxy(const Json& live, const ProxyUrls& urls) const override {
    const auto config = JsonView(live)["config"].string();
    return config && config_points_at_proxy(*config, urls.codex_url) &&
           codex_config_has_proxy_placeholder(live);
  }

  bool names_local_proxy(const Json& live) const override {
    const auto config = JsonView(live)["config"].string();
    const auto url = config ? extract_codex_base_url(*config) : std::nullopt;
    return url && is_local_proxy_url(*url);
  }

  Outcome<> clear_placeholders(const TakeoverContext&) const override {
    Json live = TRY(read_codex_live_config());
    bool drop_auth_file = false;
    if (JsonObject* object = live.if_object()) {
      if (JsonObject* auth = find_object(live, "auth");
          auth && member(*auth, "OPENAI_API_KEY") == kProxyPlaceholder) {
        remove_member(*auth, "OPENAI_API_KEY");
        // An `auth.json` that held nothing but the placeholder goes: leaving it would hand the proxy's
        // key to the real provider.
        drop_auth_file = auth->empty();
      }
      if (const auto config = JsonView(live)["config"].string()) {
        std::string text(*config);
        if (auto document = toml::Document::parse(text)) {
          if (const auto active = document->get_string({"model_provider"})) {
            const toml::KeyPath base{"model_providers", *active, "base_url"};
            if (const auto url = document->get_string(base); url && is_local_proxy_url(*url))
              document->remove(base);
          }
          if (const auto url = document->get_string({"base_url"}); url && is_local_proxy_url(*url)) {
            document->remove({"base_url"});
          }
          text = document->print();
        }
        if (!trim(text).empty() && text.find("experimental_bearer_token") != std::string::npos) {
          auto document = parse_codex_config(text);
          if (!document)
            return fail_after(document.error(), "清理 Codex 接管占位符失败: {}", document.error().text());
          if (const auto active = get_codex_model_provider(*document)) {
            const toml::KeyPath token{"model_providers", *active, "experimental_bearer_token"};
            if (const auto value = document->get_string(token); value && trim(*value) == kProxyPlaceholder) {
              document->remove(token);
            }
          }
          if (const auto value = document->get_string({"experimental_bearer_token"});
              value && trim(*value) == kProxyPlaceholder) {
            document->remove({"experimental_bearer_token"});
          }
          text = document->print();
        }
        auto document = parse_codex_config(text);
        if (!document)
          return fail_after(document.error(), "清理 Codex 官方接管路由失败: {}", document.error().text());
        if (document->get_string({"model_provider"}) == kCodexOfficialRoute) {
          const toml::KeyPath providers{"model_providers"};
          if (document->kind(providers) != toml::ItemKind::None && !document->is_table_like(providers)) {
            return fail(AppError::message(
                "清理 Codex 官方接管路由失败: Invalid Codex config.toml: model_providers must be a table"));
          }
          document->remove({"model_provider"});
          document->remove({"model_providers", std::string(kCodexOfficialRoute)});
          strip_codex_bearer_placeholders(*document);
          if (document->is_table_like(providers) && document->keys(providers).empty())
            document->remove(providers);
          text = document->print();
        }
        (*object)["config"] = text;
      }
    }
    if (drop_auth_file) {
      remove_member(live, "auth");
      TRY(with_text(delete_file(get_codex_auth_path()), "删除 Codex auth 失败: {}"));
    }
    return restore_codex_live_files(live, std::nullopt);
  }

  Outcome<bool> harvest_key(const Json& live, Provider& target) const override {
    if (is_codex_official_provider(target)) return false;
    // Read as Codex reads it: the bearer token of `config.toml` (where the live write puts a provider's key,
    // or the user added one by hand) wins over `auth.json`; the provider keeps it in its `auth` either way,
    // which the proxy sends first.
    const auto config = JsonView(live)["config"].string();
    auto token = config ? extract_codex_bearer_token(*config) : std::nullopt;
    if (!token) token = extract_codex_api_key(JsonView(live)["auth"].get(), config);
    if (!token || *token == kProxyPlaceholder) return false;
    if (!put_harvested_key(target, "Codex", "auth", "OPENAI_API_KEY", *token)) return false;
    // A provider that carries its key as a bearer token of its own `config` gets it there as well.
    const std::string_view own = JsonView(target.settings_config)["config"].text();
    if (own.find("experimental_bearer_token") == std::string_view::npos) return true;
    auto document = toml::Document::parse(own);
    if (!document) return true;
    std::vector<toml::KeyPath> paths = {{"experimental_bearer_token"}};
    if (const auto active = get_codex_model_provider(*document))
      paths.push_back({"model_providers", *active, "experimental_bearer_token"});
    for (const toml::KeyPath& path : paths) {
      // A string put where a string is: no other kind of item stands in its way.
      if (document->kind(path) == toml::ItemKind::String) (void)document->set_string(path, *token);
    }
    target.settings_config.as_object()["config"] = document->print();
    return true;
  }

  Outcome<> prepare_backup(const TakeoverContext& context, Json& live) const override {
    // The official login's `auth.json` is Codex's own and renews itself: a kept copy would only go stale.
    if (TRY(current_codex_provider_is_official(context.db(), context.settings))) remove_member(live, "auth");
    return {};
  }

  bool keeps_mcp_servers() const override { return true; }
  Outcome<bool> change_kept_mcp_server(Json& kept, std::string_view id, const Json* spec) const override {
    return change_toml_mcp_server(kept, id, spec);
  }

  bool serves_official(const Provider& provider) const override {
    return is_codex_official_provider(provider);
  }

  std::optional<std::string> bound_account(const Provider& provider) const override {
    return managed_account(provider);
  }

  std::optional<std::pair<Path, std::string_view>> login_file() const override {
    return std::pair<Path, std::string_view>(get_codex_auth_path(), "auth");
  }

  std::optional<std::string> login_refresh_token(std::string_view account) const override {
    if (const auto state = with_thread_files(read_codex_live_refresh_state, account))
      return state->refresh_token;
    return std::nullopt;
  }

  Result<std::unique_ptr<LiveSnapshot>> snapshot_live() const override {
    return std::unique_ptr<LiveSnapshot>(
        std::make_unique<CodexSnapshot>(TRY(with_thread_files(snapshot_codex_live_files))));
  }

  Result<Json> live_settings(const TakeoverContext& context, const Provider& provider) const override {
    return TRY(resolve_live_settings(context.projection, AppType::Codex, provider, context.undone))
        .settings_config;
  }

  /// The kept MCP servers stay, and so does a login the provider does not manage: the one of an account
  /// being left unless it is still the managed one, else a non-key login (or any, for the official
  /// provider), its key moved into `config.toml` as the bearer token.
  Outcome<Json> switch_backup(const TakeoverContext&, Json settings, const Provider& provider,
                              const std::optional<std::string>& leaving_account,
                              const KeptLive& kept) const override {
    const bool is_official = is_codex_official_provider(provider);
    if (const auto old = TRY(kept())) {
      TRY(merge_toml_mcp_servers(settings, *old));
      const JsonView old_auth = JsonView(*old)["auth"];
      if (leaving_account) {
        if (old_auth.exists()) {
          if (!settings.is_object()) return fail(AppError::message("Codex 备份必须是 JSON 对象"));
          if (!with_thread_files(is_codex_managed_oauth_auth, old_auth.copy(), *leaving_account)) {
            settings.as_object()["auth"] = old_auth.copy();
          }
        }
      } else if (!managed_account(provider)) {
        const Json own_login = old_auth.copy();
        const bool carry = old_auth.exists() && !codex_auth_key_is_placeholder(own_login) &&
                           (codex_auth_has_non_key_entries(own_login) ||
                            (is_official && codex_auth_has_credentials(own_login)));
        if (carry && settings.is_object()) {
          const Json own =
              JsonView(settings)["auth"].is_object() ? JsonView(settings)["auth"].copy() : Json(JsonObject());
          if (const auto config = JsonView(settings)["config"].string()) {
            settings.as_object()["config"] =
                TRY(with_text(write_codex_bearer_token(own, *config), "更新 Codex 备份配置失败: {}"));
          }
          settings.as_object()["auth"] = own_login;
        }
      }
    }
    const std::optional<std::string> category =
        is_official ? std::optional<std::string>("official") : provider.category;
    TRY(with_text(apply_codex_official_unified_routing(category, settings), "注入统一会话路由失败: {}"));
    if (is_official) remove_member(settings, "auth");
    return settings;
  }

  Outcome<> follow_provider(const TakeoverContext& context, const Provider& provider,
                            bool has_placeholder) const override {
    if (!has_placeholder) return {};
    const ProxyUrls urls = TRY(context.proxy_urls());
    return apply_codex_takeover_live(context.projection, provider, urls.codex_url, std::nullopt, std::nullopt,
                                     context.undone);
  }

  /// The login of an account being left is checked first and cleared last. Files with a backup but no
  /// placeholder (the proxy has not pointed them yet) get the target's own settings.
  Outcome<> rewrite_for_switch(const TakeoverContext& context, const Provider& target,
                               const SwitchAccounts& accounts, bool has_backup,
                               bool has_placeholder) const override {
    const auto& [release, new_account, expected_refresh] = accounts;
    if (has_placeholder) {
      const ProxyUrls urls = TRY(context.proxy_urls());
      TRY(apply_codex_takeover_live(context.projection, target, urls.codex_url, release, expected_refresh,
                                    context.undone));
    }
    if (has_backup && !has_placeholder) {
      const Provider resolved =
          TRY(with_text(resolve_live_settings(context.projection, AppType::Codex, target, context.undone),
                        "构建 Codex 有效配置失败: {}"));
      const JsonView auth = JsonView(resolved.settings_config)["auth"];
      if (!auth.exists())
        return fail_told(Told::ProviderSettingsIncomplete, {app_id(AppType::Codex), "auth"},
                         "Codex 供应商缺少 auth 配置");
      const auto config = JsonView(resolved.settings_config)["config"].string();
      if (release && expected_refresh)
        TRY(as_text(with_thread_files(verify_codex_managed_live_auth, *release, *expected_refresh)));
      std::optional<std::string_view> category;
      if (target.category) category = *target.category;
      TRY(with_text(with_thread_files(write_codex_live_with_catalog, resolved.settings_config, category,
                                      auth.copy(), config, static_cast<CodexUpstreamClass>(0)),
                    "写入 Codex 配置失败: {}"));
      if (new_account) {
        TRY(with_text(with_thread_files(write_codex_managed_oauth_marker, auth.copy(), *new_account),
                      "记录 Codex 托管认证标记失败: {}"));
      }
    }
    // An `auth.json` that holds nothing but a key is the provider's being left where the one switched to
    // brings none there: the official route would send that key on, and the files given back at takeover off
    // would run the new provider with it. It goes, as a plain switch takes it out (which keeps it for a
    // third-party provider while the user's official login is to be kept).
    if (!new_account && (is_codex_official_provider(target) ||
                         !context.settings.get_preserve_codex_official_auth_on_switch())) {
      const Json own = JsonView(target.settings_config)["auth"].copy();
      TRY(with_text(with_thread_files(remove_stale_codex_key_auth, own),
                    "清理 Codex 旧供应商 auth 失败: {}"));
    }
    if (release)
      TRY(as_text(with_thread_files(clear_codex_managed_oauth_live_auth, *release, expected_refresh)));
    return {};
  }
};

}  // namespace

const TakeoverFacet& codex_takeover_facet() {
  static const CodexTakeover facet;
  return facet;
}

}  // namespace quilvane
