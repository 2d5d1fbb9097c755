// Gemini CLI under takeover: its `.env` points at the proxy with the placeholder as its key.
#include "base/log.h"
#include "live/local_proxy_url.h"
#include "tools/takeover_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

class GeminiTakeover final : public TakeoverFacet {
 public:
  Outcome<Json> read_live(Files& files) const override { return read_gemini_live_config(files); }

  Outcome<> write_live(const TakeoverContext& context, const Json& value) const override {
    return write_gemini_live_config(context.files, value);
  }

  /// Its `.env`, as `{"env": {...}}` of texts alone.
  bool is_kept_copy(const Json& kept) const override {
    const JsonView view(kept);
    if (!view.is_object() || !view["env"].is_object() || view.members().size() != 1) return false;
    for (const JsonMember& member : view["env"].members()) {
      if (!member.value().is_string()) return false;
    }
    return true;
  }

  bool keeps_member(std::string_view member) const override { return member == "env"; }

  bool has_placeholder(const Json& live) const override { return gemini_config_has_proxy_placeholder(live); }

  Outcome<> point_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    TRY(repoint_at_proxy(context, urls));
    log::info("Gemini Live 配置已接管，代理地址: {}", urls.origin);
    return {};
  }

  Outcome<> repoint_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const override {
    Json live = TRY(read_gemini_live_config(context.files));
    JsonObject& env = ensure_object(ensure_object(live)["env"]);
    env["GOOGLE_GEMINI_BASE_URL"] = urls.origin;
    env["GEMINI_API_KEY"] = kProxyPlaceholder;
    return write_gemini_live_config(context.files, live);
  }

  bool points_at_proxy(const Json& live, const ProxyUrls& urls) const override {
    const auto url = JsonView(live)["env"]["GOOGLE_GEMINI_BASE_URL"].string();
    return url && points_at_local_proxy(*url, urls.origin) && gemini_config_has_proxy_placeholder(live);
  }

  bool names_local_proxy(const Json& live) const override {
    const auto url = JsonView(live)["env"]["GOOGLE_GEMINI_BASE_URL"].string();
    return url && is_local_proxy_url(*url);
  }

  Outcome<> clear_placeholders(const TakeoverContext& context) const override {
    Json live = TRY(read_gemini_live_config(context.files));
    JsonObject* env = find_object(live, "env");
    if (!env) return {};
    if (member(*env, "GEMINI_API_KEY") == kProxyPlaceholder) remove_member(*env, "GEMINI_API_KEY");
    if (const auto url = member(*env, "GOOGLE_GEMINI_BASE_URL").string(); url && is_local_proxy_url(*url)) {
      remove_member(*env, "GOOGLE_GEMINI_BASE_URL");
    }
    return write_gemini_live_config(context.files, live);
  }

  Outcome<bool> harvest_key(const Json& live, Provider& target) const override {
    const auto token = real_key_at(JsonView(live)["env"]["GEMINI_API_KEY"]);
    return token && put_harvested_key(target, "Gemini", "env", "GEMINI_API_KEY", *token);
  }

  Result<Json> live_settings(const TakeoverContext& context, const Provider& provider) const override {
    return prepare_live_settings(context.db(), AppType::Gemini, provider);
  }

  /// Only `.env` is kept: `settings.json` is the user's own and the proxy never changes it.
  Outcome<Json> switch_backup(const TakeoverContext&, Json settings, const Provider&,
                              const std::optional<std::string>&, const KeptLive&) const override {
    const JsonView env = JsonView(settings)["env"];
    return Json(JsonObject{{"env", env.is_object() ? env.copy() : Json(JsonObject())}});
  }
};

}  // namespace

const TakeoverFacet& gemini_takeover_facet() {
  static const GeminiTakeover facet;
  return facet;
}

}  // namespace quilvane
