#include "convert/codex_provider_kind.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "convert/codex_request_shaping.h"
#include "formats/toml_document.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"

namespace quilvane {
namespace {

constexpr std::initializer_list<std::string_view> kChatVendorDomains = {
    "bigmodel.cn", "z.ai", "xiaomimimo.com", "minimax.io", "minimaxi.com", "longcat.chat"};

/// What the readers below look at of a config: the provider it chooses, the provider and model tables, and
/// the top-level keys they fall back to, without the rest of the file, which may be long.
std::optional<Json> read_toml(std::string_view text) {
  auto document = toml::Document::parse(text);
  if (!document) return std::nullopt;
  JsonObject read;
  for (const std::string_view key : {"model_provider", "model_providers", "models", "model", "base_url",
                                     "openai_base_url", "wire_api", "experimental_bearer_token"}) {
    if (auto value = document->get({std::string(key)})) read[key] = std::move(*value);
  }
  return Json(std::move(read));
}

std::optional<std::string_view> config_text(const Provider& provider) {
  return JsonView(provider.settings_config)["config"].string();
}

/// `base_url`, or `baseURL` when no `base_url` member exists.
std::optional<std::string_view> top_level_base_url(const Provider& provider) {
  const JsonView settings(provider.settings_config);
  if (settings["base_url"].exists()) return settings["base_url"].string();
  return settings["baseURL"].string();
}

/// The unified routing that a takeover injects (`model_provider = "custom"` and its table) does not count.
Json without_unified_routing(Json config) {
  auto* object = config.if_object();
  if (!object) return config;
  if (JsonView(config)["model_provider"].string() == std::optional<std::string_view>("custom")) {
    object->erase("model_provider");
    if (auto* providers = find_object(config, "model_providers")) providers->erase("custom");
  }
  return config;
}

std::optional<std::string> active_provider_text(const Json& config, std::string_view key) {
  const JsonView view(config);
  if (auto active = view["model_provider"].string())
    if (auto text = view["model_providers"][*active][key].string()) return std::string(*text);
  if (auto text = view[key].string()) return std::string(*text);
  return std::nullopt;
}

}  // namespace

bool host_matches_domains(std::string_view url, std::initializer_list<std::string_view> domains) {
  // A host that ends with a domain has the domain's text in the address, unless it is written with escapes:
  // most addresses are told apart without being parsed.
  const std::string lower_url = ascii_lower(url);
  if (!lower_url.contains('%') && std::ranges::none_of(domains, [&](std::string_view domain) {
        return lower_url.contains(ascii_lower(domain));
      }))
    return false;
  const auto parsed = Url::parse(url);
  if (!parsed) return false;
  const std::string host = ascii_lower(parsed->bare_host());
  for (const auto domain : domains) {
    const std::string lower = ascii_lower(domain);
    if (host == lower || host.ends_with("." + lower)) return true;
  }
  return false;
}

namespace {

std::optional<std::string> table_wire_api(const Json& config) {
  const JsonView view(config);
  if (auto active = view["model_provider"].string())
    if (auto wire = view["model_providers"][*active]["wire_api"].string()) return std::string(*wire);
  if (auto wire = view["wire_api"].string()) return std::string(*wire);
  return std::nullopt;
}

std::optional<std::string> table_api_backend(const Json& config) {
  const JsonView view(config);
  const auto chosen = view["models"]["default"].string();
  if (!chosen) return std::nullopt;
  const auto backend = view["model"][trim(*chosen)]["api_backend"].string();
  if (!backend || is_blank(*backend)) return std::nullopt;
  return std::string(trim(*backend));
}

}  // namespace

std::optional<std::string> codex_config_wire_api(std::string_view config_toml) {
  const auto config = read_toml(config_toml);
  if (!config) return std::nullopt;
  return table_wire_api(*config);
}

std::optional<std::string> grok_config_api_backend(std::string_view config_toml) {
  const auto config = read_toml(config_toml);
  if (!config) return std::nullopt;
  return table_api_backend(*config);
}

bool url_ends_with_chat_completions(std::string_view url) {
  return ascii_lower(trim_end(url, "/")).ends_with("/chat/completions");
}

std::optional<std::string> codex_config_text_base_url(std::string_view config_toml) {
  if (auto url = codex_toml_base_url(config_toml)) return url;
  if (read_toml(config_toml)) return std::nullopt;
  // Text that TOML does not read: the first assignment on a line that is no comment.
  for (const auto line : split_lines(config_toml)) {
    const auto text = trim(line);
    if (text.starts_with("#")) continue;
    for (const auto quote : {std::string_view("\""), std::string_view("'")}) {
      const auto marker = fmt::format("base_url = {}", quote);
      const auto start = text.find(marker);
      if (start == std::string_view::npos) continue;
      const auto rest = text.substr(start + marker.size());
      const auto end = rest.find(quote);
      if (end != std::string_view::npos) return std::string(rest.substr(0, end));
    }
  }
  return std::nullopt;
}

std::optional<std::string> codex_config_bearer_token(std::string_view config_toml) {
  const auto config = read_toml(config_toml);
  if (!config) return std::nullopt;
  return active_provider_text(*config, "experimental_bearer_token");
}

bool is_codex_official_provider(const Provider& provider) {
  // 1. The seeded official provider.
  const bool seeded = provider.id == "codex-official";
  if (seeded && provider.category == std::optional<std::string>("official")) return true;
  // 2. A login file, and a configuration that is absent or text.
  const JsonView settings(provider.settings_config);
  if (!settings["auth"].object()) return false;
  const JsonView config = settings["config"];
  if (config.exists() && !config.is_null() && !config.string()) return false;
  // 3. Without the routing a takeover injects.
  std::optional<Json> table;
  if (auto text = config.string()) {
    if (auto parsed = read_toml(*text)) table = without_unified_routing(std::move(*parsed));
  }
  // 4. A base URL of its own makes it a custom provider.
  for (const auto key : {"baseUrl", "baseURL", "base_url"}) {
    if (auto url = settings[key].string(); url && !is_blank(*url)) return false;
  }
  // 5. So does a key or a base URL in the configuration, or another model provider.
  if (table) {
    if (active_provider_text(*table, "experimental_bearer_token")) return false;
    if (active_provider_text(*table, "base_url")) return false;
    if (auto active = JsonView(*table)["model_provider"].string(); active && !is_blank(*active))
      if (trim(*active) != "openai") return false;
  }
  // 6. A bound ChatGPT account.
  if (provider.meta)
    if (auto account = get_bound_account_id(*provider.meta, "codex_oauth"); account && !is_blank(*account))
      return true;
  // 7. An API key in the login file means a key-based provider.
  if (auto key = settings["auth"]["OPENAI_API_KEY"].string()) {
    if (seeded || !is_blank(*key)) return is_blank(*key);
  }
  // 8 and 9.
  if (seeded) return true;
  return provider.category == std::optional<std::string>("official");
}

ApiFormat codex_provider_api_format(const Provider& provider) {
  // Of the declared formats a Responses client reaches the two it is converted to; any other is relayed.
  const auto reached = [](std::optional<ApiFormat> format) {
    return format == ApiFormat::Anthropic || format == ApiFormat::OpenAiChat ? *format
                                                                             : ApiFormat::OpenAiResponses;
  };
  if (declared_api_format_text(provider)) return reached(declared_api_format(provider));
  // The config is read once for its wire API, its backend and its address.
  const auto text = config_text(provider);
  const std::optional<Json> table = text ? read_toml(*text) : std::nullopt;
  if (table)
    if (auto wire = table_wire_api(*table)) return reached(parse_declared_api_format(*wire));
  if (table)
    if (auto backend = table_api_backend(*table)) return reached(parse_declared_api_format(*backend));
  if (auto url = top_level_base_url(provider))
    return url_ends_with_chat_completions(*url) ? ApiFormat::OpenAiChat : ApiFormat::OpenAiResponses;
  if (table)
    if (auto url = codex_table_base_url(*table); url && url_ends_with_chat_completions(*url))
      return ApiFormat::OpenAiChat;
  return ApiFormat::OpenAiResponses;
}

bool codex_provider_uses_anthropic_messages(const Provider& provider) {
  return codex_provider_api_format(provider) == ApiFormat::Anthropic;
}

bool codex_provider_uses_chat_completions(const Provider& provider) {
  return codex_provider_api_format(provider) == ApiFormat::OpenAiChat;
}

CodexUpstream classify_codex_upstream(const Provider& provider) {
  if (is_codex_official_provider(provider) || has_kind(provider, ProviderKind::XaiOauth))
    return CodexUpstream::Responses;
  if (codex_provider_uses_anthropic_messages(provider)) return CodexUpstream::Anthropic;
  std::optional<std::string> url;
  if (auto text = config_text(provider)) url = codex_toml_base_url(*text);
  if (!url)
    if (auto top = top_level_base_url(provider)) url = std::string(*top);
  if (url && host_matches_domains(*url, kChatVendorDomains) && !url_ends_with_chat_completions(*url) &&
      !ascii_lower(*url).contains("/paas/v4"))
    return CodexUpstream::Responses;
  const auto format = declared_api_format(provider);
  if (format == ApiFormat::OpenAiResponses) return CodexUpstream::Responses;
  if (format == ApiFormat::Anthropic) return CodexUpstream::Anthropic;
  return CodexUpstream::Other;
}

bool is_xai_responses_upstream(const Provider& provider) {
  if (has_kind(provider, ProviderKind::XaiOauth)) return true;
  const auto text = config_text(provider);
  if (!text) return false;
  const auto wire = codex_config_wire_api(*text);
  if (!wire || !equals_ignore_case(*wire, "responses")) return false;
  const auto url = codex_toml_base_url(*text);
  return url && host_matches_domains(*url, {kXaiApiHost});
}

namespace {
bool is_responses_path(std::string_view path) {
  const auto bare = path.substr(0, path.find('?'));
  return is_one_of(bare, {"/responses", "/v1/responses", "/responses/compact", "/v1/responses/compact"});
}
}  // namespace

bool is_responses_request_for_chat_upstream(const Provider& provider, std::string_view path) {
  return is_responses_path(path) && codex_provider_uses_chat_completions(provider);
}

bool is_responses_request_for_anthropic_upstream(const Provider& provider, std::string_view path) {
  return is_responses_path(path) && codex_provider_uses_anthropic_messages(provider);
}

}  // namespace quilvane
