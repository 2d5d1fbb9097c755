#include "tools/grok/takeover.h"

#include <fmt/format.h>

#include "base/log.h"
#include "formats/toml_document.h"
#include "live/grok/grok_config.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/takeover_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

bool has_model_table(const Json& live) {
  const auto config = JsonView(live)["config"].string();
  return config && parse_grok_model_config(*config).has_value();
}

class GrokTakeover final : public TakeoverFacet {
 public:
  Outcome<Json> read_live(Files& files) const override { return read_grokbuild_live_config(files); }

  Outcome<> write_live(const TakeoverContext& context, const Json& value) const override {
    return write_grokbuild_live_config(context.files, value);
  }

  /// Its `config.toml` as a text that reads as TOML, and nothing of Codex's.
  bool is_kept_copy(const Json& kept) const override {
    const JsonView view(kept);
    const auto config = view["config"].string();
    return view.is_object() && config && toml::Document::parse(*config) && !view["auth"].exists();
  }

  bool has_placeholder(const Json& live) const override {
    return grokbuild_config_has_proxy_placeholder(live);
  }

  Outcome<> point_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    Json live = TRY(read_grokbuild_live_config(context.files));
    if (!has_model_table(live)) {
      return fail_told(
          Told::TakeoverOfficialProvider, {app_id(AppType::GrokBuild)},
          "Grok Build 当前为官方登录态（无自定义模型表），官方供应商不支持代理接管 (Grok Build is "
          "using the official login without a custom model table; official providers cannot be "
          "taken over by the proxy)");
    }
    const std::string url = grok_url(urls.origin);
    TRY(apply_grok_takeover_entry(live, url));
    TRY(write_grokbuild_live_config(context.files, live));
    log::info("Grok Build Live 配置已接管，代理地址: {}", url);
    return {};
  }

  Outcome<> repoint_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    Json live = TRY(read_grokbuild_live_config(context.files));
    if (!has_model_table(live)) {
      log::info("Grok Build Live 处于官方登录态（无自定义模型表），跳过代理接管");
      return {};
    }
    TRY(apply_grok_takeover_entry(live, grok_url(urls.origin)));
    return write_grokbuild_live_config(context.files, live);
  }

  bool points_at_proxy(const Json& live, const ProxyUrls& urls) const override {
    const auto config = JsonView(live)["config"].string();
    return config && grok_base_url_matches(*config, grok_url(urls.origin)) &&
           grokbuild_config_has_proxy_placeholder(live);
  }

  bool names_local_proxy(const Json& live) const override {
    const auto config = JsonView(live)["config"].string();
    const auto entry = config ? parse_grok_model_config(*config) : std::nullopt;
    return entry && is_local_proxy_url(entry->base_url);
  }

  Outcome<> clear_placeholders(const TakeoverContext& context) const override {
    const Json live = TRY(read_grokbuild_live_config(context.files));
    const auto config = JsonView(live)["config"].string();
    if (!config || !grok_api_key_is_proxy_placeholder(*config)) return {};
    const std::string text = TRY(with_text(set_grok_default_model_field(*config, "api_key", ""),
                                           "清理 Grok Build 接管占位符失败: {}"));
    return with_text(context.files.write_file_atomically(get_grok_config_path(), text),
                     "写入 Grok Build 配置失败: {}");
  }

  Outcome<bool> harvest_key(const Json& live, Provider& target) const override {
    const auto token = extract_grok_inline_api_key(JsonView(live)["config"].text());
    if (!token || token->empty() || *token == kProxyPlaceholder) return false;
    Json* config = find_member(target.settings_config, "config");
    if (!config || !config->is_string()) return false;
    *config = TRY(with_text(set_grok_default_model_field(config->as_string(), "api_key", *token),
                            "更新 Grok Build API Key 失败: {}"));
    return true;
  }

  bool harvested_key_must_be_saved() const override { return true; }

  Result<Json> live_settings(const TakeoverContext& context, const Provider& provider) const override {
    return prepare_live_settings(context.db(), AppType::GrokBuild, provider);
  }

  bool keeps_mcp_servers() const override { return true; }
  Outcome<bool> change_kept_mcp_server(Json& kept, std::string_view id, const Json* spec) const override {
    return change_toml_mcp_server(kept, id, spec);
  }

  Outcome<Json> switch_backup(const TakeoverContext&, Json settings, const Provider&,
                              const std::optional<std::string>&, const KeptLive& kept) const override {
    if (const auto old = TRY(kept())) TRY(merge_toml_mcp_servers(settings, *old));
    return settings;
  }

  /// The provider's own file with the MCP servers the live one holds, its default model pointed at the proxy.
  Outcome<> follow_provider(const TakeoverContext& context, const Provider& provider,
                            bool has_placeholder) const override {
    if (!has_placeholder) return {};
    const auto live = read_grokbuild_live_config(context.files);
    Json settings = TRY(with_text(prepare_live_settings(context.db(), AppType::GrokBuild, provider),
                                  "构建 Grok Build 有效配置失败: {}"));
    if (live) TRY(merge_toml_mcp_servers(settings, *live));
    const ProxyUrls urls = TRY(context.proxy_urls());
    TRY(apply_grok_takeover_entry(settings, grok_url(urls.origin)));
    return write_grokbuild_live_config(context.files, settings);
  }
};

}  // namespace

std::string grok_url(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}/grokbuild/v1", origin);
}

Outcome<> apply_grok_takeover_entry(Json& live, std::string_view url) {
  Json* config = find_member(live, "config");
  if (!config || !config->is_string()) {
    return fail(AppError::message("Grok Build 配置缺少 config 字段")
                    .told_as(Told::ProviderSettingsIncomplete, {app_id(AppType::GrokBuild), "config"}));
  }
  std::string text(config->as_string());
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"base_url", url},
                                   {"api_key", kProxyPlaceholder},
                                   {"api_backend", "responses"}}) {
    text = TRY(with_text(set_grok_default_model_field(text, key, value), "更新 Grok Build 接管配置失败: {}"));
  }
  *config = text;
  return {};
}

const TakeoverFacet& grok_takeover_facet() {
  static const GrokTakeover facet;
  return facet;
}

}  // namespace quilvane
