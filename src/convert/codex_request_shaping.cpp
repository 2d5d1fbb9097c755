#include "convert/codex_request_shaping.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "formats/toml_document.h"

namespace quilvane {
namespace {

constexpr std::string_view kOpenCodeApiDomain = "opencode.ai";
constexpr std::string_view kZhipuInternationalDomain = "z.ai";
constexpr std::string_view kOpenAiApiHost = "api.openai.com";
constexpr std::string_view kKimiApiHost = "api.kimi.com";

std::optional<Json> parse_toml(std::string_view text) {
  auto document = toml::Document::parse(text);
  if (!document) return std::nullopt;  // unparsable configuration counts as absent
  return document->to_json();
}

std::optional<std::string> toml_text(JsonView node) { return owned(non_blank(node.string())); }

std::optional<std::string> settings_base_url(const CodexProviderFacts& provider) {
  JsonView settings(provider.settings);
  JsonView url = settings.object() && settings.object()->contains("base_url") ? settings["base_url"]
                                                                              : settings["baseURL"];
  if (auto text = url.string()) return std::string(*text);
  if (auto config = settings["config"].string()) return codex_toml_base_url(*config);
  return std::nullopt;
}

ChatReasoningProfile profile(std::string_view thinking, std::string_view effort,
                             std::optional<std::string_view> mode, std::string_view output,
                             bool supports_thinking, bool supports_effort) {
  return ChatReasoningProfile{{.supports_thinking = supports_thinking,
                               .supports_effort = supports_effort,
                               .thinking_param = std::string(thinking),
                               .effort_param = std::string(effort),
                               .effort_value_mode = owned(mode),
                               .output_format = std::string(output)}};
}

}  // namespace

std::optional<std::string> codex_toml_base_url(std::string_view config_toml) {
  const auto table = parse_toml(config_toml);
  if (!table) return std::nullopt;
  return codex_table_base_url(*table);
}

std::optional<std::string> codex_table_base_url(const Json& table) {
  const JsonView config(table);
  // Codex's own provider reads its address from `openai_base_url`, as the live files' reader does.
  const auto active = non_blank(config["model_provider"].string());
  if (!active || trim(*active) == "openai") return toml_text(config["openai_base_url"]);
  if (auto url = toml_text(config["model_providers"][trim(*active)]["base_url"])) return url;
  return toml_text(config["base_url"]);
}

std::unordered_set<std::string> collect_catalog_model_ids(JsonView models) {
  std::unordered_set<std::string> ids;
  for (const Json& entry : models.items())
    if (auto model = non_blank(JsonView(entry)["model"].string())) ids.emplace(*model);
  return ids;
}

std::optional<std::string> codex_config_model(const CodexProviderFacts& provider) {
  JsonView settings(provider.settings);
  if (auto model = non_blank(settings["model"].string())) return std::string(*model);
  if (provider.default_entry_model && settings["config"].is_string()) return provider.default_entry_model;
  if (auto config = settings["config"].string())
    if (const auto table = parse_toml(*config)) return toml_text(JsonView(*table)["model"]);
  return std::nullopt;
}

std::optional<std::string> codex_model_catalog_lookup(const CodexProviderFacts& provider, Json& body) {
  const auto catalog = collect_catalog_model_ids(JsonView(provider.settings)["modelCatalog"]["models"]);
  if (auto requested = non_blank(JsonView(body)["model"].string());
      requested && catalog.contains(std::string(*requested)))
    return std::string(*requested);
  auto configured = codex_config_model(provider);
  if (!configured) return std::nullopt;
  if (body.is_object()) body.get_object()["model"] = *configured;
  return configured;
}

bool codex_prompt_cache_key_mode(const CodexProviderFacts& provider, Json& body,
                                 std::optional<std::string_view> preferred_key,
                                 std::optional<std::string_view> fallback_key) {
  const std::string mode = provider.prompt_cache_routing.value_or("auto");
  if (mode == "disabled") return false;
  if (mode != "enabled") {
    auto base_url = settings_base_url(provider);
    if (!base_url) return false;
    auto url = Url::parse(*base_url);
    if (!url) return false;
    std::string_view path = trim_end(url->path, "/");
    const bool kimi_coding = url->host == kKimiApiHost && (path == "/coding" || path.starts_with("/coding/"));
    if (url->host != kOpenAiApiHost && !kimi_coding) return false;
  }
  auto key = non_blank(preferred_key);
  if (!key) key = non_blank(fallback_key);
  if (!key || !body.is_object()) return false;
  body.get_object()["prompt_cache_key"] = *key;
  return true;
}

std::optional<ChatReasoningProfile> codex_chat_reasoning_profile(const CodexProviderFacts& provider,
                                                                 const Json& body) {
  std::optional<ChatReasoningProfile> chosen;
  if (provider.configured_reasoning) {
    chosen = *provider.configured_reasoning;
    if (!chosen->supports_thinking && chosen->supports_effort == true) chosen->supports_thinking = true;
  } else {
    const std::string name = ascii_lower(provider.name);
    const std::string base_url = ascii_lower(settings_base_url(provider).value_or(""));
    std::string model = ascii_lower(JsonView(body)["model"].text());
    if (!JsonView(body)["model"].is_string()) model = ascii_lower(codex_config_model(provider).value_or(""));
    const std::string a = name + " " + base_url;
    const std::string b = a + " " + model;
    auto has = [](const std::string& text, std::initializer_list<std::string_view> needles) {
      return contains_any(text, needles);
    };
    if (has(a, {"openrouter"})) {
      chosen = profile("none", "reasoning.effort", "openrouter", "auto", false, true);
    } else if (has(a, {"siliconflow", "modelscope"})) {
      chosen = profile("enable_thinking", "none", std::nullopt, "reasoning_content", true, false);
    } else if (has(a, {kOpenCodeApiDomain})) {
      chosen = profile("none", "reasoning_effort", "zen", "reasoning_content", true, true);
    } else if (has(b, {"deepseek"})) {
      chosen = profile("thinking", "reasoning_effort", "deepseek", "reasoning_content", true, true);
    } else if (has(b, {"stepfun", "step-3.5-flash-2603"})) {
      const bool fresh = has(model, {"2603"});
      chosen = profile("none", "reasoning_effort", fresh ? "low_high" : "passthrough", "reasoning", true,
                       fresh || has(model, {"step-3.7-flash"}));
    } else if (has(b, {"kimi", "moonshot"})) {
      chosen = profile("thinking", "none", std::nullopt, "reasoning_content", true, false);
    } else if (has(b, {"glm", "zhipu", kZhipuInternationalDomain})) {
      chosen = profile("thinking", "none", std::nullopt, "reasoning_content", true, false);
    } else if (has(b, {"qwen", "dashscope", "bailian"})) {
      chosen = profile("enable_thinking", "none", std::nullopt, "reasoning_content", true, false);
    } else if (has(b, {"minimax"})) {
      chosen = profile("reasoning_split", "none", std::nullopt, "reasoning_details", true, false);
    } else if (has(b, {"mimo"})) {
      chosen = profile("thinking", "none", std::nullopt, "reasoning_content", true, false);
    }
  }
  if (!chosen || chosen->effort_value_mode != "zen") return chosen;
  chosen->catalog_reasoning_levels.reset();
  auto requested = non_blank(JsonView(body)["model"].string());
  if (!requested) return chosen;
  for (const Json& entry : JsonView(provider.settings)["modelCatalog"]["models"].items()) {
    JsonView view(entry);
    if (!view.is_object() || !equals_ignore_case(view["model"].text(), *requested) ||
        !view["model"].is_string())
      continue;
    JsonView levels =
        view.object()->contains("reasoningLevels") ? view["reasoningLevels"] : view["reasoning_levels"];
    std::vector<std::string> texts;
    for (const Json& level : levels.items())
      if (auto text = JsonView(level).string()) texts.emplace_back(*text);
    if (!texts.empty()) chosen->catalog_reasoning_levels = std::move(texts);
    break;
  }
  return chosen;
}

}  // namespace quilvane
