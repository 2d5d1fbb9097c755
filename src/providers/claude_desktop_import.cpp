/*
 * Copies Claude providers into Claude Desktop's list under the same ids, so a second run skips
 * those already there. Each copy is marked either direct or proxy; a proxy copy gets model routes
 * built from the variables of its `env`. A copy that yields no route, or that points at the proxy
 * itself, is passed over, while a failed read or save ends the import with its error.
 */
#include "providers/claude_desktop_import.h"

#include "base/log.h"
#include "base/text.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "providers/provider_validation.h"
#include "store/provider_store.h"

namespace quilvane {

namespace {

constexpr AppType kDesktop = AppType::ClaudeDesktop;

// A variable that is missing, blank or not a string does not count; one model outside Claude's
// family is enough.
bool has_non_native_model(const JsonObject& env) {
  for (const std::string_view key : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                     "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
    const auto value = JsonView(env.if_contains(key)).string();
    if (value && !trim(*value).empty() && !is_claude_family_model(trim(*value))) return true;
  }
  return false;
}

// Adds the model named by env_key as a route, or merges it into the route that already has that
// model. `some-model[1M]` is stored as `some-model` with 1m support, since the suffix is compared
// in lower case. The label comes from `<env_key>_NAME`; without one, a model outside Claude's
// family is labelled with its own name.
void add_route_from_env(OrderedMap<ClaudeDesktopModelRoute>& routes, const JsonObject& env,
                        std::string_view route_id, std::string_view env_key, bool default_1m) {
  const auto value = JsonView(env.if_contains(env_key)).string();
  if (!value || trim(*value).empty()) return;
  std::string model(trim(*value));
  bool has_1m = false;
  if (model.size() > 3) {
    std::string tail = model.substr(model.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == "[1m]") {
      model.resize(model.size() - 4);
      has_1m = true;
    }
  }
  // A value of just `[1m]` has nothing left once the suffix is cut.
  if (model.empty()) return;
  const bool supports_1m = default_1m || has_1m;
  const auto explicit_label = JsonView(env.if_contains(fmt::format("{}_NAME", env_key))).string();
  std::optional<std::string> label;
  const bool is_explicit = explicit_label && !trim(*explicit_label).empty();
  if (is_explicit) {
    label = std::string(trim(*explicit_label));
  } else if (!is_claude_family_model(model)) {
    label = model;
  }
  // Two variables with the same model share one route: 1m support stays once either gives it, and
  // an explicit name replaces the label already there.
  for (auto& [id, route] : routes) {
    if (route.model != model) continue;
    route.supports_1m = route.supports_1m.value_or(false) || supports_1m;
    if (!route.label_override || is_explicit || route.label_override == model) route.label_override = label;
    return;
  }
  routes[route_id] = ClaudeDesktopModelRoute{model, label, supports_1m};
}

}  // namespace

Result<std::size_t> import_claude_desktop_providers_from_claude(Database& db) {
  const OrderedMap<Provider> claude = TRY(get_all_providers(db, AppType::Claude));
  const std::set<std::string> existing = TRY(get_provider_ids(db, kDesktop));
  std::size_t count = 0;
  for (const auto& [id, provider] : claude) {
    if (existing.contains(id)) continue;
    Provider copy = provider;
    if (!copy.meta) copy.meta.emplace();
    const JsonObject* env = JsonView(copy.settings_config)["env"].object();
    if (validate_claude_desktop_direct_settings(copy) && (!env || !has_non_native_model(*env))) {
      copy.meta->claude_desktop_mode = ClaudeDesktopMode::Direct;
    } else {
      if (!env) continue;
      const auto type = copy.meta->provider_type;
      // For these three types a route gets 1m support only from the suffix; for others, also when
      // the type is unset, it is the default.
      const bool default_1m = !(type == "codex_oauth" || type == "xai_oauth" || type == "github_copilot");
      OrderedMap<ClaudeDesktopModelRoute> routes;
      for (const ClaudeDesktopDefaultRoute& route : kClaudeDesktopDefaultRoutes) {
        add_route_from_env(routes, *env, route.route_id, route.env_key, default_1m);
      }
      // ANTHROPIC_MODEL is the fallback, used only when none of the default routes found a model.
      if (routes.empty()) add_route_from_env(routes, *env, "claude-sonnet-5", "ANTHROPIC_MODEL", default_1m);
      if (routes.empty()) continue;
      copy.meta->claude_desktop_mode = ClaudeDesktopMode::Proxy;
      copy.meta->claude_desktop_model_routes = std::move(routes);
    }
    // A copy the proxy would send its requests to itself with is left out, as it would be refused if saved.
    if (auto own = refuse_proxy_own_address(db, kDesktop, copy); !own) {
      log::warn("Skipping Claude provider '{}' in the Claude Desktop import: {}", id, own.error());
      continue;
    }
    TRY(save_provider(db, kDesktop, copy));
    ++count;
  }
  // The providers are saved by now, so a failure here is only logged, and the official entry is
  // not in the count.
  if (auto seeded = ensure_official_provider(db, "claude-desktop-official", kDesktop); !seeded) {
    log::warn("Failed to ensure claude-desktop-official seed during import: {}", seeded.error());
  }
  return count;
}

}  // namespace quilvane
