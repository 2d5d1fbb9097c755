#include "live/codex/codex_unified_routing.h"

#include "base/log.h"
#include "live/codex/codex_config_queries.h"
#include "settings/settings_store.h"

namespace quilvane {
namespace {

const toml::KeyPath kProviders{"model_providers"};
const toml::KeyPath kCustom{"model_providers", std::string(kUnifiedProviderId)};

JsonObject unified_routing_table() { return build_codex_provider_table(std::nullopt, true); }

}  // namespace

bool is_unified_routing_table(const toml::Document& document, const toml::KeyPath& path) {
  if (!document.is_table_like(path)) return false;
  const auto value = document.get(path);
  return value && *value == Json(unified_routing_table());
}

Result<std::string> apply_codex_unified_routing(std::string_view config) {
  toml::Document document = TRY(parse_codex_config(config));
  if (document.kind({"model_provider"}) != toml::ItemKind::None) return std::string(config);

  // Inline tables are tables like any other: a `custom` entry written inline is the user's as much as one
  // with a header, and a `model_providers` that is no table at all leaves no room for the routing.
  const bool has_providers = document.kind(kProviders) != toml::ItemKind::None;
  const bool has_custom = document.kind(kCustom) != toml::ItemKind::None;
  const bool free = !has_providers || (document.is_table_like(kProviders) &&
                                       (!has_custom || is_unified_routing_table(document, kCustom)));
  if (!free) {
    log::warn("官方 Codex 配置已存在自定义 [model_providers.custom]，跳过统一会话路由注入以避免激活未知路由");
    return std::string(config);
  }

  auto edit = [&]() -> Result<void, std::string> {
    TRY(document.set_string({"model_provider"}, kUnifiedProviderId));
    if (!has_providers) TRY(document.create_table(kProviders, toml::TableStyle::Implicit));
    if (!has_custom) TRY(insert_codex_table(document, kCustom, unified_routing_table()));
    return {};
  };
  if (auto edited = edit(); !edited) return fail_message("Invalid Codex config.toml: {}", edited.error());
  return print_codex_config(document);
}

Result<std::string> strip_codex_unified_routing(std::string_view config) {
  if (config.find("model_provider") == std::string_view::npos) return std::string(config);
  toml::Document document = TRY(parse_codex_config(config));
  if (document.get_string({"model_provider"}) != kUnifiedProviderId || !document.is_table_like(kProviders) ||
      !is_unified_routing_table(document, kCustom))
    return std::string(config);
  document.remove({"model_provider"});
  document.remove(kCustom);
  if (document.keys(kProviders).empty()) document.remove(kProviders);
  return print_codex_config(document);
}

Result<> apply_codex_official_unified_routing(std::optional<std::string_view> category, Json& settings) {
  if (category != "official" || !settings_store().get_unify_codex_session_history()) return {};
  const std::string config(JsonView(settings)["config"].text());
  std::string routed = TRY(apply_codex_unified_routing(config));
  if (auto* object = settings.if_object(); object && routed != config)
    (*object)["config"] = std::move(routed);
  return {};
}

Result<> codex_settings_config_without_routing(Json& settings) {
  const auto config = JsonView(settings)["config"].string();
  if (!config) return {};
  std::string stripped = TRY(strip_codex_unified_routing(*config));
  if (stripped != *config) settings.as_object()["config"] = std::move(stripped);
  return {};
}

}  // namespace quilvane
