// Claude Code under takeover: `settings.json`'s env points at the proxy with the placeholder as its key.
#include "base/log.h"
#include "base/text.h"
#include "live/local_proxy_url.h"
#include "model/provider_checks.h"
#include "tools/claude/takeover_settings.h"
#include "tools/takeover_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::array kCredentialKeys = {
    std::string_view("ANTHROPIC_AUTH_TOKEN"), std::string_view("ANTHROPIC_API_KEY"),
    std::string_view("OPENROUTER_API_KEY"), std::string_view("OPENAI_API_KEY")};

/// The provider with its settings as Claude Code's live file would hold them.
Outcome<Provider> live_provider(const TakeoverContext& context, const Provider& provider) {
  Provider merged = provider;
  merged.settings_config = TRY(with_text(prepare_live_settings(context.db(), AppType::Claude, provider),
                                         "构建 claude 有效配置失败: {}"));
  return merged;
}

class ClaudeTakeover final : public TakeoverFacet {
 public:
  Outcome<Json> read_live(Files& files) const override { return read_claude_live_config(files); }
  Outcome<std::shared_ptr<const Json>> look_at_live(Files& files) const override {
    return look_at_claude_live_config(files);
  }

  Outcome<> write_live(const TakeoverContext& context, const Json& value) const override {
    return write_claude_live_config(context.files, value);
  }

  /// Its settings file, which a provider under takeover always gives an `env`; no member of another tool's.
  bool is_kept_copy(const Json& kept) const override {
    const JsonView view(kept);
    return view.is_object() && view["env"].is_object() && !view["auth"].exists() && !view["config"].exists();
  }

  /// A provider without an `env` (one taken in from a settings file that had none) writes none: a copy of
  /// such a file is Claude Code's too.
  bool is_kept_copy_with(const Json& kept, const Provider& provider) const override {
    const JsonView view(kept);
    if (is_kept_copy(kept)) return true;
    return view.is_object() && !view["env"].exists() && !view["auth"].exists() && !view["config"].exists() &&
           !JsonView(provider.settings_config)["env"].exists();
  }

  bool has_placeholder(const Json& live) const override { return claude_config_has_proxy_placeholder(live); }

  Outcome<> point_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    Json live = TRY(read_claude_live_config(context.files));
    const Provider provider =
        TRY(current_provider_for_takeover(context.files, context.db(), context.settings, AppType::Claude));
    const Provider merged = TRY(live_provider(context, provider));
    apply_claude_takeover_settings(live, urls.origin, merged);
    TRY(write_claude_live_config(context.files, live));
    log::info("Claude Live 配置已接管，代理地址: {}", urls.origin);
    return {};
  }

  Outcome<> repoint_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    Json live = TRY(read_claude_live_config(context.files));
    const auto provider =
        find_current_provider(context.files, context.db(), context.settings, AppType::Claude);
    if (provider && *provider) {
      const Provider merged = TRY(live_provider(context, **provider));
      apply_claude_takeover_settings(live, urls.origin, merged);
    } else {
      apply_claude_takeover_settings_without_provider(live, urls.origin);
    }
    return write_claude_live_config(context.files, live);
  }

  bool points_at_proxy(const Json& live, const ProxyUrls& urls) const override {
    const auto url = JsonView(live)["env"]["ANTHROPIC_BASE_URL"].string();
    return url && points_at_local_proxy(*url, urls.origin) && claude_config_has_proxy_placeholder(live);
  }

  bool names_local_proxy(const Json& live) const override {
    const auto url = JsonView(live)["env"]["ANTHROPIC_BASE_URL"].string();
    return url && is_local_proxy_url(*url);
  }

  Outcome<> clear_placeholders(const TakeoverContext& context) const override {
    Json live = TRY(read_claude_live_config(context.files));
    JsonObject* env = find_object(live, "env");
    if (!env) return {};
    for (const SettingsPlace& place : kClaudeKeyPlaces) {
      JsonObject& holder = place.holder.empty() ? live.as_object() : *env;
      if (member(holder, place.name) == kProxyPlaceholder) remove_member(holder, place.name);
    }
    if (const auto url = member(*env, "ANTHROPIC_BASE_URL").string(); url && is_local_proxy_url(*url)) {
      remove_member(*env, "ANTHROPIC_BASE_URL");
    }
    return write_claude_live_config(context.files, live);
  }

  Outcome<bool> harvest_key(const Json& live, Provider& target) const override {
    const JsonObject* env = JsonView(live)["env"].object();
    if (!env) return false;
    // The key as the provider's record reads it: a blank beside a real one is no key.
    std::string_view key;
    for (const bool blank_too : {false, true}) {
      for (const std::string_view candidate : kCredentialKeys) {
        const auto text = member(*env, candidate).string();
        if (text && (blank_too || !is_blank(*text))) {
          key = candidate;
          break;
        }
      }
      if (!key.empty()) break;
    }
    if (key.empty()) return false;
    const auto token = real_key_at(member(*env, key));
    if (!token) return false;
    Json& settings = target.settings_config;
    if (settings.is_object() && JsonView(settings)["env"].is_object() &&
        (key == "ANTHROPIC_AUTH_TOKEN" || key == "ANTHROPIC_API_KEY")) {
      // The provider keeps the key under the name (or names) it had; a blank one beside it stays blank.
      JsonObject& own = settings.as_object()["env"].as_object();
      const auto holds = [&](std::string_view name) { return !is_blank(member(own, name).text()); };
      const bool has_token = holds("ANTHROPIC_AUTH_TOKEN");
      const bool has_key = holds("ANTHROPIC_API_KEY");
      if (has_token) own["ANTHROPIC_AUTH_TOKEN"] = *token;
      if (has_key) own["ANTHROPIC_API_KEY"] = *token;
      if (!has_token && !has_key) own[key] = *token;
      return true;
    }
    if (settings.is_object() && !JsonView(settings)["env"].is_object()) {
      settings.as_object()["env"] = JsonObject{{key, *token}};
      return true;
    }
    return put_harvested_key(target, "Claude", "env", key, *token);
  }

  Result<Json> live_settings(const TakeoverContext& context, const Provider& provider) const override {
    return prepare_live_settings(context.db(), AppType::Claude, provider);
  }

  Outcome<Json> switch_backup(const TakeoverContext&, Json settings, const Provider&,
                              const std::optional<std::string>&, const KeptLive&) const override {
    return settings;
  }

  /// Written from the provider alone, whether or not the files hold the placeholder.
  Outcome<> follow_provider(const TakeoverContext& context, const Provider& provider, bool) const override {
    const Provider merged = TRY(live_provider(context, provider));
    const ProxyUrls urls = TRY(context.proxy_urls());
    Json settings = merged.settings_config;
    apply_claude_takeover_settings(settings, urls.origin, merged);
    return write_claude_live_config(context.files, settings);
  }

  Outcome<> follow_edit(const TakeoverContext& context, const Provider& provider,
                        bool has_placeholder) const override {
    return with_text(follow_provider(context, provider, has_placeholder), "同步 Claude Live 配置失败: {}");
  }
};

}  // namespace

const TakeoverFacet& claude_takeover_facet() {
  static const ClaudeTakeover facet;
  return facet;
}

}  // namespace quilvane
