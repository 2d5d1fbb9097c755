// What an OpenClaw provider (an entry of its file) may bring from outside without a question: its address,
// key, format, headers and models. OpenClaw fills `${NAME}` in its file from the environment, so a text that
// asks for it waits. It reads a provider's name trimmed and lower-cased, through its plugins' aliases, before
// it looks for its own provider of that name.
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "model/outside_input.h"
#include "settings/tool_paths.h"
#include "tools/outside_facet.h"
#include "tools/session_common.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kSettings[] = {
    {"baseUrl", Leaf::Address},
    // A key or a header is a text: an object there is a reference OpenClaw resolves from elsewhere.
    {"apiKey", Leaf::Key},
    {"api", Leaf::Text},
    {"headers.*", Leaf::Key},
    {"models.*.id", Leaf::Model},
    {"models.*.name", Leaf::Text},
    {"models.*.alias", Leaf::Text},
    {"models.*.api", Leaf::Text},
    {"models.*.reasoning", Leaf::Switch},
    {"models.*.input", Leaf::Texts},
    {"models.*.contextWindow", Leaf::Number},
    {"models.*.maxTokens", Leaf::Number},
    {"models.*.cost.*", Leaf::Number},
};

/// The providers OpenClaw knows itself (its bundled plugins and the providers it documents): an entry of one
/// of these names is merged into the built-in one, which keeps the user's own sign-in for it.
constexpr std::string_view kBuiltInProviders[] = {
    "alibaba",
    "amazon-bedrock",
    "anthropic",
    "apple-fm",
    "arcee",
    "azure-speech",
    "baseten",
    "bedrock",
    "bedrock-mantle",
    "cerebras",
    "chutes",
    "claude-max-api-proxy",
    "clawrouter",
    "cloudflare-ai-gateway",
    "cohere",
    "comfy",
    "copilot-proxy",
    "deepgram",
    "deepinfra",
    "deepseek",
    "ds4",
    "elevenlabs",
    "fal",
    "featherless",
    "fireworks",
    "fish-audio",
    "github-copilot",
    "gmi",
    "google",
    "google-gemini-cli",
    "google-vertex",
    "gradium",
    "groq",
    "huggingface",
    "inworld",
    "kilocode",
    "litellm",
    "llmman",
    "lmstudio",
    "longcat",
    "meta",
    "microsoft-foundry",
    "minimax",
    "minimax-portal",
    "mistral",
    "moonshot",
    "novita",
    "nvidia",
    "ollama",
    "ollama-cloud",
    "openai",
    "opencode",
    "opencode-go",
    "openrouter",
    "perplexity-provider",
    "pixverse",
    "qianfan",
    "qwen",
    "radius",
    "runway",
    "senseaudio",
    "sglang",
    "stepfun",
    "synthetic",
    "tencent",
    "together",
    "venice",
    "vercel-ai-gateway",
    "vllm",
    "volcengine",
    "vydra",
    "xai",
    "xiaomi",
    "zai",
};

/// The names its plugins take for their own providers (`providerAuthAliases` of their manifests).
constexpr NameAlias kAliases[] = {
    {"x-ai", "xai"},
    {"minimax-cn", "minimax"},
    {"minimax-portal-cn", "minimax-portal"},
};

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  (void)path;
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

/// OpenClaw signs a model of the Bedrock format in with the AWS credentials of the user's environment,
/// whatever key its provider carries.
std::optional<std::string> fills_key(const Json& settings) {
  const auto bedrock = [](JsonView api) { return api.text() == "bedrock-converse-stream"; };
  const JsonView view(settings);
  bool signs_in = bedrock(view["api"]);
  if (const JsonArray* models = view["models"].array()) {
    for (const Json& model : *models) signs_in = signs_in || bedrock(JsonView(model)["api"]);
  }
  if (signs_in) return "AWS_BEARER_TOKEN_BEDROCK or your AWS credentials";
  return std::nullopt;
}

/// Whether a profile of OpenClaw's store holds what OpenClaw signs in with: a key or a token (or a reference
/// it resolves to one), or an OAuth login it refreshes. Its older `mode` and `apiKey` spellings count too.
bool holds_login(JsonView profile) {
  const std::string_view type = profile["type"].exists() ? profile["type"].text() : profile["mode"].text();
  const auto given = [&](std::string_view value, std::string_view reference) {
    return !is_blank(profile[value].text()) || profile[reference].object() != nullptr;
  };
  if (type == "api_key" || type == "apiKey")
    return given("key", "keyRef") || (!profile["key"].exists() && !is_blank(profile["apiKey"].text()));
  if (type == "token") return given("token", "tokenRef");
  return type == "oauth";
}

/// The JSON text of one cell of a SQLite file of OpenClaw's (`query` giving one text), or nothing when the
/// file, its table or the row is missing.
std::optional<std::string> stored_cell(const Path& database, std::string_view query, std::string_view key) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) return std::nullopt;
  auto connection = open_tool_database(database);
  if (!connection) return std::nullopt;
  auto cell = connection->query_text(query, std::string(key));
  if (!cell || !*cell || !**cell) return std::nullopt;
  return std::move(***cell);
}

/// The stores of OpenClaw's profiles its main agent signs in from: the shared one (in its state database once
/// it has moved there, otherwise the main agent's own), and the main agent's own. The older
/// `auth-profiles.json` OpenClaw no longer reads.
std::vector<Json> profile_stores() {
  const Path root = get_openclaw_dir();
  const Path state = root / "state" / "openclaw.sqlite";
  constexpr std::string_view kStateCell = "SELECT value_json FROM config_machine_state WHERE state_key = ?1";
  std::vector<Json> stores;
  const auto add = [&](const std::optional<std::string>& text) {
    if (!text) return;
    if (auto value = parse_json(*text); value && value->is_object()) stores.push_back(*std::move(value));
  };
  const Json location =
      parse_json(stored_cell(state, kStateCell, "auth.sharedStore").value_or("")).value_or(Json());
  if (JsonView(location)["location"] == "state-db") add(stored_cell(state, kStateCell, "authProfiles.store"));
  add(stored_cell(root / "agents" / "main" / "agent" / "openclaw-agent.sqlite",
                  "SELECT store_json FROM auth_profile_store WHERE store_key = ?1", "primary"));
  return stores;
}

/// OpenClaw takes a login of its stores for a provider before the key of the provider's own entry, matching
/// the profile's provider to the entry's name as it reads both, trimmed, lower-cased and through its aliases.
/// Only an entry's `auth` would have the entry's key first, and that member is held on its own.
std::optional<std::string> stored_login(std::string_view id, const Json&) {
  const std::string name = provider_name_as_read(AppType::OpenClaw, id);
  for (const Json& store : profile_stores()) {
    for (const JsonMember& member : JsonView(store)["profiles"].members()) {
      const JsonView profile(member.value());
      const auto provider = profile["provider"].string();
      if (provider && provider_name_as_read(AppType::OpenClaw, *provider) == name && holds_login(profile))
        return fmt::format("the login OpenClaw keeps for \"{}\" in its auth profiles", id);
    }
  }
  return std::nullopt;
}

}  // namespace

const OutsideMembers& openclaw_outside_members() {
  static const OutsideMembers members{.settings = kSettings,
                                      .text_reach = &text_reach,
                                      .built_in_providers = kBuiltInProviders,
                                      .fold_name = &trimmed_lower_name,
                                      .name_aliases = kAliases,
                                      .fills_key = &fills_key,
                                      .stored_login = &stored_login};
  return members;
}

}  // namespace quilvane
