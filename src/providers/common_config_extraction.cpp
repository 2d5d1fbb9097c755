#include "providers/common_config_extraction.h"

#include "base/text.h"
#include "formats/toml_document.h"
#include "providers/provider_rules.h"

namespace quilvane {

namespace {

constexpr std::array kClaudeProviderEnvKeys = {
    "ANTHROPIC_MODEL",
    "ANTHROPIC_REASONING_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "ANTHROPIC_BASE_URL",
};

std::string pretty_or_empty(const Json& value) {
  if (value.is_null() || (value.is_object() && value.as_object().empty())) return "{}";
  return write_json_pretty(value);
}

void remove_credentials(JsonObject& object) {
  std::vector<std::string> listed;
  for (const auto& member : object) {
    if (is_credential_env_key(member.key())) listed.emplace_back(member.key());
  }
  for (const std::string& key : listed) remove_member(object, key);
}

std::string extract_claude(const Json& settings) {
  Json copy = settings;
  if (!copy.is_object()) return "{}";
  JsonObject& object = copy.as_object();
  if (JsonObject* env = find_object(copy, "env")) {
    for (const std::string_view key : kClaudeProviderEnvKeys) remove_member(*env, key);
    remove_credentials(*env);
    if (env->empty()) remove_member(object, "env");
  }
  for (const std::string_view key : {"apiBaseUrl", "primaryModel", "smallFastModel"})
    remove_member(object, key);
  remove_credentials(object);
  return pretty_or_empty(copy);
}

Result<std::string> extract_codex(const Json& settings) {
  const auto config = JsonView(settings)["config"].string();
  if (!config || config->empty()) return std::string();
  auto document = toml::Document::parse(*config);
  if (!document) return fail_message("TOML parse error: {}", document.error());
  for (const char* key :
       {"model", "model_provider", "base_url", "wire_api", "model_providers", "mcp_servers"}) {
    document->remove({key});
  }
  if (document->is_table_like({"mcp"})) {
    document->remove({"mcp", "servers"});
    if (document->keys({"mcp"}).empty()) document->remove({"mcp"});
  }
  for (const char* key : {"experimental_bearer_token", "model_catalog_json"}) document->remove({key});
  if (document->get_string({"web_search"}) == "disabled") document->remove({"web_search"});
  std::string out;
  bool blank_run = false;
  for (const std::string_view line : split_lines(document->print())) {
    if (trim(line).empty()) {
      if (!blank_run) out += "\n";
      blank_run = true;
      continue;
    }
    blank_run = false;
    out.append(line);
    out += "\n";
  }
  return std::string(trim(out));
}

std::string extract_gemini(const Json& settings) {
  const JsonObject* env = JsonView(settings)["env"].object();
  if (!env) return "{}";
  JsonObject kept;
  for (const auto& member : *env) {
    if (member.key() == "GOOGLE_GEMINI_BASE_URL" || is_credential_env_key(member.key())) continue;
    if (!member.value().is_string() || trim(member.value().as_string()).empty()) continue;
    kept[member.key()] = trim(member.value().as_string());
  }
  return pretty_or_empty(kept);
}

std::string extract_without(const Json& settings, bool inside_options, std::string_view key,
                            std::string_view url) {
  Json copy = settings;
  if (JsonObject* target = inside_options ? find_object(copy, "options") : copy.if_object()) {
    remove_member(*target, key);
    remove_member(*target, url);
  }
  return pretty_or_empty(copy);
}

}  // namespace

Result<std::string> extract_common_snippet_for_app(AppType app, const Json& settings) {
  switch (app) {
    case AppType::Claude: return extract_claude(settings);
    case AppType::Codex: return extract_codex(settings);
    case AppType::Gemini: return extract_gemini(settings);
    case AppType::OpenCode: return extract_without(settings, true, "apiKey", "baseURL");
    case AppType::OpenClaw: return extract_without(settings, false, "apiKey", "baseUrl");
    default: return std::string();
  }
}

Result<std::string> extract_common_snippet_from_current_provider(ProviderService& providers, AppType app) {
  const std::string id = TRY(providers.current_provider_id(app));
  if (id.empty()) return fail_message("No current provider");
  const OrderedMap<Provider> all = TRY(providers.get_providers(app));
  const Provider* provider = all.find(id);
  if (!provider) return fail_message("Provider {} not found", id);
  return extract_common_snippet_for_app(app, provider->settings_config);
}

Result<std::string> extract_common_config_snippet_text(ProviderService& providers, AppType app,
                                                       const std::optional<std::string>& settings) {
  if (!settings || trim(*settings).empty())
    return extract_common_snippet_from_current_provider(providers, app);
  auto parsed = parse_json(*settings);
  if (!parsed) {
    const auto language = settings_store().get_app_settings().language;
    if (language == "en") return fail_message("Invalid JSON format: {}", parsed.error());
    if (language == "ja") return fail_message("JSON形式が無効です: {}", parsed.error());
    return fail_message("无效的 JSON 格式: {}", parsed.error());
  }
  return extract_common_snippet_for_app(app, *parsed);
}

}  // namespace quilvane
