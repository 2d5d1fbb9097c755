#include "live/claude_desktop/claude_desktop_routes.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "model/provider_checks.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"

namespace quilvane {
namespace {

constexpr std::string_view kGatewayTokenKey = "claude_desktop_gateway_token";

AppError refusal(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(key, zh, en);
}

bool is_official(const Provider& provider) { return provider.id == kClaudeDesktopOfficialProviderId; }

bool uses_account(const std::optional<std::string>& type) {
  return type && is_one_of(*type, {"xai_oauth", "github_copilot", "codex_oauth"});
}

std::optional<std::string> trimmed_label(const std::optional<std::string>& label) {
  return owned(non_blank(label ? std::optional<std::string_view>(*label) : std::nullopt));
}

std::string_view strip_1m(std::string_view model) {
  if (model.size() >= 4 && equals_ignore_case(model.substr(model.size() - 4), "[1m]")) {
    return model.substr(0, model.size() - 4);
  }
  return model;
}

bool speaks_anthropic(const Provider& provider) {
  return !declared_api_format_text(provider) || declared_api_format(provider) == ApiFormat::Anthropic;
}

bool base_url_mentions_mimo(const Provider& provider) { return is_mimo_model(claude_base_url(provider)); }

/// Thinking blocks the MiMo upstreams accept beside a tool call: no signatures, never empty, never redacted.
void repair_mimo_thinking(Json& body) {
  JsonArray* messages = find_array(body, "messages");
  if (!messages) return;
  for (Json& message : *messages) {
    if (JsonView(message)["role"] != "assistant") continue;
    JsonArray* content = find_array(message, "content");
    if (!content || std::none_of(content->begin(), content->end(),
                                 [](const Json& block) { return JsonView(block)["type"] == "tool_use"; })) {
      continue;
    }
    bool had_thinking = false;
    for (Json& block : *content) {
      const JsonView type = JsonView(block)["type"];
      if (type == "redacted_thinking") {
        block = JsonObject{{"type", "thinking"}, {"thinking", "[redacted thinking]"}};
        had_thinking = true;
      } else if (type == "thinking") {
        JsonObject& fields = block.as_object();
        remove_member(fields, "signature");
        if (is_blank(member(fields, "thinking").string().value_or(""))) fields["thinking"] = "tool call";
        had_thinking = true;
      }
    }
    if (!had_thinking)
      content->insert(content->begin(), JsonObject{{"type", "thinking"}, {"thinking", "tool call"}});
  }
}

}  // namespace

bool is_claude_family_model(std::string_view name) {
  const std::string lower = ascii_lower(trim(name));
  if (lower.find("[1m]") != std::string::npos) return false;
  std::string_view rest;
  if (const auto after = strip_prefix(lower, "anthropic/claude-")) {
    rest = *after;
  } else if (const auto plain = strip_prefix(lower, "claude-")) {
    rest = *plain;
  } else {
    return false;
  }
  for (const std::string_view family : {"sonnet-", "opus-", "haiku-", "fable-"}) {
    if (rest.starts_with(family) && rest.size() > family.size()) return true;
  }
  return false;
}

std::optional<std::string_view> claude_desktop_model_family(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const std::string_view family : {"opus", "haiku", "fable", "sonnet"}) {
    if (lower.find(family) != std::string::npos) return family;
  }
  return std::nullopt;
}

bool is_mimo_model(std::string_view name) { return ascii_lower(name).find("mimo") != std::string::npos; }

bool is_claude_desktop_proxy_mode(const Provider& provider) {
  return provider.meta && provider.meta->claude_desktop_mode == ClaudeDesktopMode::Proxy;
}

// The address and key come from the places a Claude provider's form and proxy read them from, the first
// that holds one, so that what the form shows is what goes into Claude Desktop's profile.
Result<std::pair<std::string, std::string>> get_claude_desktop_direct_credentials(const Provider& provider) {
  if (!provider.settings_config.is_object()) {
    return fail(refusal("claude_desktop.provider.env_missing", "Claude Desktop 直连供应商缺少 env 配置",
                        "Claude Desktop direct provider is missing env configuration"));
  }
  const std::string_view base_url = trim(claude_base_url(provider));
  if (base_url.empty()) {
    return fail(refusal("claude_desktop.provider.base_url_missing",
                        "Claude Desktop 直连供应商缺少 ANTHROPIC_BASE_URL",
                        "Claude Desktop direct provider is missing ANTHROPIC_BASE_URL"));
  }
  const std::string_view token = trim(text_in_use(provider.settings_config, kClaudeKeyPlaces));
  if (token.empty()) {
    return fail(refusal("claude_desktop.provider.auth_token_missing",
                        "Claude Desktop 直连供应商缺少 ANTHROPIC_AUTH_TOKEN（Bearer Token）",
                        "Claude Desktop direct provider is missing ANTHROPIC_AUTH_TOKEN (Bearer Token)"));
  }
  return std::pair(std::string(base_url), std::string(token));
}

Result<std::vector<ClaudeDesktopModelEntry>> build_claude_desktop_direct_models(const Provider& provider) {
  std::vector<ClaudeDesktopModelEntry> entries;
  if (!provider.meta) return entries;
  for (const auto& [key, route] : provider.meta->claude_desktop_model_routes) {
    const std::string id(trim(key));
    if (id.empty()) continue;
    if (!is_claude_family_model(id)) {
      return fail(refusal(
          "claude_desktop.provider.route_invalid",
          fmt::format("Claude Desktop 直连模型必须使用 claude-* 或 anthropic/claude-* 名称: {}", id),
          fmt::format("Claude Desktop direct model must use a claude-* or anthropic/claude-* name: {}", id)));
    }
    const std::string_view model = trim(route.model);
    if (!model.empty() && model != id) {
      return fail(refusal(
          "claude_desktop.provider.direct_mapping_unsupported",
          fmt::format("Claude Desktop 直连模式不能映射模型: {} -> {}；非 Claude 官方模型请使用本地路由模式",
                      id, model),
          fmt::format("Claude Desktop direct mode cannot map models: {} -> {}; use proxy mode for non-Claude "
                      "official models",
                      id, model)));
    }
    entries.push_back({id, trimmed_label(route.label_override), route.supports_1m.value_or(false)});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.id != b.id ? a.id < b.id : a.supports_1m < b.supports_1m;
  });
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
      entries.end());
  return entries;
}

Result<std::vector<ClaudeDesktopResolvedRoute>> build_claude_desktop_proxy_routes(const Provider& provider) {
  if (!provider.meta) {
    return fail(refusal("claude_desktop.provider.routes_missing",
                        "Claude Desktop 本地路由模式缺少模型路由映射",
                        "Claude Desktop proxy mode is missing model route mappings"));
  }
  std::vector<std::pair<std::string, const ClaudeDesktopModelRoute*>> pairs;
  std::set<std::string, std::less<>> reserved;
  for (const auto& [key, route] : provider.meta->claude_desktop_model_routes) {
    pairs.emplace_back(key, &route);
    if (is_claude_family_model(trim(key))) reserved.emplace(trim(key));
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::set<std::string, std::less<>> taken;
  const auto is_free = [&](std::string_view id) { return !reserved.contains(id) && !taken.contains(id); };
  std::vector<ClaudeDesktopResolvedRoute> routes;
  for (const auto& [raw_key, route] : pairs) {
    const std::string key(trim(raw_key));
    const std::string model(trim(route->model));
    if (key.empty() || model.empty()) continue;
    const bool claude_name = is_claude_family_model(key);
    std::string id = key;
    if (!claude_name) {
      id.clear();
      for (const ClaudeDesktopDefaultRoute& fallback : kClaudeDesktopDefaultRoutes) {
        if (is_free(fallback.route_id)) {
          id = std::string(fallback.route_id);
          break;
        }
      }
      for (int n = 2; id.empty(); ++n) {
        if (std::string candidate = fmt::format("{}-r{}", kClaudeDesktopDefaultRoutes[0].route_id, n);
            is_free(candidate)) {
          id = std::move(candidate);
        }
      }
    }
    taken.insert(id);
    std::optional<std::string> label = trimmed_label(route->label_override);
    if (!label && !claude_name) label = model;
    routes.push_back({std::move(id), model, std::move(label), route->supports_1m.value_or(false)});
  }
  // Of routes with one id the first in key order stays.
  std::vector<std::size_t> order(routes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return routes[a].id != routes[b].id ? routes[a].id < routes[b].id : a < b;
  });
  std::vector<ClaudeDesktopResolvedRoute> sorted;
  for (const std::size_t i : order) {
    if (sorted.empty() || sorted.back().id != routes[i].id) sorted.push_back(std::move(routes[i]));
  }
  routes = std::move(sorted);
  if (routes.empty()) {
    return fail(refusal("claude_desktop.provider.routes_missing",
                        "Claude Desktop 本地路由模式至少需要一个模型路由映射",
                        "Claude Desktop proxy mode requires at least one model route mapping"));
  }
  return routes;
}

std::vector<ClaudeDesktopModelEntry> route_model_entries(
    const std::vector<ClaudeDesktopResolvedRoute>& routes) {
  std::vector<ClaudeDesktopModelEntry> entries;
  for (const ClaudeDesktopResolvedRoute& route : routes)
    entries.push_back({route.id, route.label, route.supports_1m});
  return entries;
}

Result<> validate_claude_desktop_direct_settings(const Provider& provider) {
  if (is_official(provider)) return {};
  if (!provider.settings_config.is_object()) {
    return fail(refusal("claude_desktop.provider.settings_not_object",
                        "Claude Desktop 直连供应商配置必须是 JSON 对象",
                        "Claude Desktop direct provider configuration must be a JSON object"));
  }
  if (!speaks_anthropic(provider)) {
    return fail(refusal("claude_desktop.provider.api_format_unsupported",
                        "Claude Desktop 第一阶段只支持原生 Anthropic Messages API",
                        "Claude Desktop phase 1 only supports native Anthropic Messages API"));
  }
  if (const auto& meta = provider.meta) {
    if (meta->claude_desktop_mode == ClaudeDesktopMode::Proxy) {
      return fail(
          refusal("claude_desktop.provider.mode_unsupported",
                  "该供应商是 Claude Desktop 本地路由模式，不能按直连模式写入",
                  "This Claude Desktop provider uses proxy mode and cannot be written as direct mode"));
    }
    if (uses_account(meta->provider_type)) {
      return fail(refusal(
          "claude_desktop.provider.type_unsupported", "Claude Desktop 直连模式不支持需要本地代理转换的供应商",
          "Claude Desktop direct mode does not support providers that require local proxy conversion"));
    }
    if (meta->is_full_url == true) {
      return fail(refusal("claude_desktop.provider.full_url_unsupported",
                          "Claude Desktop 直连模式不支持完整 URL 端点配置",
                          "Claude Desktop direct mode does not support full URL endpoint configuration"));
    }
  }
  TRY(build_claude_desktop_direct_models(provider));
  TRY(get_claude_desktop_direct_credentials(provider));
  return {};
}

Result<> validate_claude_desktop_provider(const Provider& provider) {
  if (is_official(provider)) return {};
  if (!is_claude_desktop_proxy_mode(provider)) return validate_claude_desktop_direct_settings(provider);
  if (!provider.settings_config.is_object()) {
    return fail(refusal("claude_desktop.provider.settings_not_object",
                        "Claude Desktop 本地路由供应商配置必须是 JSON 对象",
                        "Claude Desktop proxy provider configuration must be a JSON object"));
  }
  // Any name of a format the proxy converts to is taken, as every other reader takes it.
  if (const auto format = declared_api_format_text(provider); format && !declared_api_format(provider)) {
    return fail(refusal("claude_desktop.provider.api_format_unsupported",
                        fmt::format("Claude Desktop 本地路由模式不支持 API 格式: {}", *format),
                        fmt::format("Claude Desktop proxy mode does not support API format: {}", *format)));
  }
  TRY(build_claude_desktop_proxy_routes(provider));
  // The address and key the proxy sends, from the places it reads them.
  const bool base_url_good = !is_blank(claude_base_url(provider));
  const bool key_good = uses_account(provider.meta->provider_type) ||
                        !is_blank(text_in_use(provider.settings_config, kClaudeKeyPlaces));
  if (!base_url_good || !key_good) {
    return fail(refusal("claude_desktop.provider.credentials_missing",
                        "Claude Desktop 本地路由供应商缺少 Base URL 或 API Key",
                        "Claude Desktop proxy provider is missing Base URL or API key"));
  }
  return {};
}

Result<std::string> get_claude_desktop_gateway_base_url(Database& database) {
  const ProxyConfig config = TRY(load_proxy_config(database));
  if (config.listen_port == 0) {
    return fail(AppError::config("Claude Desktop 代理地址需要真实监听端口；请先启动本地代理或使用固定端口"));
  }
  return fmt::format("http://{}:{}/claude-desktop", listener_host(config.listen_address), config.listen_port);
}

Result<std::string> get_claude_desktop_gateway_token(Database& database) {
  // Two first uses at once must not store two different tokens.
  static std::mutex creation;
  const std::lock_guard guard(creation);
  if (const std::optional<std::string> stored = TRY(get_setting(database, kGatewayTokenKey));
      stored && !is_blank(*stored)) {
    return std::string(trim(*stored));
  }
  std::string token = "qvl-" + new_uuid_simple();
  TRY(set_setting(database, kGatewayTokenKey, token));
  return token;
}

Result<Json> route_claude_desktop_request(Json body, const Provider& provider) {
  const std::optional<std::string_view> requested_text = non_blank(JsonView(body)["model"].string());
  if (!body.is_object() || !requested_text) {
    return fail(refusal("claude_desktop.provider.model_missing", "Claude Desktop 请求缺少 model 字段",
                        "Claude Desktop request is missing the model field"));
  }
  const std::string requested(*requested_text);
  const std::string_view base = strip_1m(requested);
  const std::vector<ClaudeDesktopResolvedRoute> routes = TRY(build_claude_desktop_proxy_routes(provider));

  const auto by_id = [&](std::string_view id) -> std::optional<std::string> {
    for (const auto& route : routes) {
      if (route.id == id) return route.model;
    }
    return std::nullopt;
  };
  std::optional<std::string> upstream = by_id(base);
  if (!upstream && base == "claude-opus-5") upstream = by_id("claude-opus-4-8");
  if (!upstream && base == "claude-opus-4-8") upstream = by_id("claude-opus-5");
  if (!upstream && provider.meta) {
    for (const auto& [key, route] : provider.meta->claude_desktop_model_routes) {
      if (trim(key) == base) {
        if (const std::string_view model = trim(route.model); !model.empty()) upstream = std::string(model);
        break;
      }
    }
  }
  if (!upstream && is_claude_family_model(base)) {
    if (const auto family = claude_desktop_model_family(base)) {
      const auto of_family = [&](std::string_view wanted) -> std::optional<std::string> {
        for (const auto& route : routes) {
          if (claude_desktop_model_family(route.id) == wanted) return route.model;
        }
        return std::nullopt;
      };
      upstream = of_family(*family);
      if (!upstream && *family == "fable") upstream = of_family("opus");
    }
  }
  if (!upstream) {
    return fail(refusal("claude_desktop.provider.route_unknown",
                        fmt::format("Claude Desktop 模型路由未配置: {}", requested),
                        fmt::format("Claude Desktop model route is not configured: {}", requested)));
  }
  body.as_object()["model"] = *upstream;
  if (speaks_anthropic(provider) && (is_mimo_model(*upstream) || base_url_mentions_mimo(provider))) {
    repair_mimo_thinking(body);
  }
  return body;
}

Result<Json> claude_desktop_models_response(const Provider& provider) {
  const std::vector<ClaudeDesktopResolvedRoute> routes = TRY(build_claude_desktop_proxy_routes(provider));
  JsonArray data;
  for (const ClaudeDesktopResolvedRoute& route : routes) {
    JsonObject item{{"type", "model"}, {"id", route.id}, {"created_at", "2024-01-01T00:00:00Z"}};
    if (route.supports_1m) item["supports1m"] = true;
    data.push_back(std::move(item));
  }
  JsonObject response{{"data", Json()}, {"has_more", false}, {"first_id", Json()}, {"last_id", Json()}};
  if (!routes.empty()) {
    response["first_id"] = routes.front().id;
    response["last_id"] = routes.back().id;
  }
  response["data"] = std::move(data);
  return response;
}

}  // namespace quilvane
