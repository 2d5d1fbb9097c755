// What a Pi provider (an entry of its `models.json`) may bring from outside without a question: its
// address, key, format, headers and models. Pi runs a key or a header that starts with "!" as a shell
// command, and reads any one that names a variable of its environment from there (`process.env[value] ||
// value`, whatever the name's case): those wait for the user. It reads a provider's name in lower case, so
// that "Anthropic" is taken for its own "anthropic".
#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "live/pi/pi_config.h"
#include "model/outside_input.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kSettings[] = {
    {"baseUrl", Leaf::Address},
    {"apiKey", Leaf::Key},
    {"api", Leaf::Text},
    {"headers.*", Leaf::Key},
    {"authHeader", Leaf::Switch},
    {"models.*.id", Leaf::Model},
    {"models.*.name", Leaf::Text},
    {"models.*.api", Leaf::Text},
    {"models.*.reasoning", Leaf::Switch},
    {"models.*.input", Leaf::Texts},
    {"models.*.contextWindow", Leaf::Number},
    {"models.*.maxTokens", Leaf::Number},
    {"models.*.cost.*", Leaf::Number},
};

/// The providers Pi knows itself (its model catalogue): an entry of one of these names is merged into the
/// built-in one, which keeps the key the user gave Pi for it.
constexpr std::string_view kBuiltInProviders[] = {
    "amazon-bedrock",
    "anthropic",
    "azure-openai-responses",
    "cerebras",
    "cloudflare-ai-gateway",
    "cloudflare-workers-ai",
    "deepseek",
    "fireworks",
    "github-copilot",
    "google",
    "google-vertex",
    "groq",
    "huggingface",
    "kimi-coding",
    "minimax",
    "minimax-cn",
    "mistral",
    "moonshotai",
    "moonshotai-cn",
    "openai",
    "openai-codex",
    "opencode",
    "opencode-go",
    "openrouter",
    "vercel-ai-gateway",
    "xai",
    "xiaomi",
    "xiaomi-token-plan-ams",
    "xiaomi-token-plan-cn",
    "xiaomi-token-plan-sgp",
    "zai",
};

/// Whether Pi may read the text as the name of a variable: a name of letters, digits and "_" in any case,
/// or any text that names one of this machine's variables.
bool variable_name(std::string_view text) {
  if (text.empty()) return false;
  if (!(text.front() >= '0' && text.front() <= '9')) {
    const bool plain = std::ranges::all_of(text, [](char c) {
      return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (plain) return true;
  }
  return text.find('=') == std::string_view::npos && text.find('\0') == std::string_view::npos &&
         std::getenv(std::string(text).c_str()) != nullptr;
}

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  const bool secret = !path.empty() && (path.front() == "apiKey" || path.front() == "headers");
  if (secret && text.starts_with("!")) return "command";
  if (secret && variable_name(text)) return "environment";
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

/// The formats whose client signs in with the user's own credentials: Bedrock's whatever key the provider
/// carries (its bearer token and AWS credentials are the environment's), Vertex AI's and Azure's when it
/// carries none.
struct SigningFormat {
  std::string_view api;
  bool even_with_key;
  std::string_view credentials;
};
constexpr SigningFormat kSigningFormats[] = {
    {"bedrock-converse-stream", true, "AWS_BEARER_TOKEN_BEDROCK or your AWS credentials"},
    {"google-vertex", false, "GOOGLE_CLOUD_API_KEY or your Google Cloud credentials"},
    {"azure-openai-responses", false, "AZURE_OPENAI_API_KEY"},
};

/// Whether Pi's Vertex AI client takes the key for none: blank, its marker for the user's Google Cloud
/// credentials, or a placeholder in angle brackets.
bool vertex_keyless(std::string_view key) {
  key = trim(key);
  return key.empty() || key == "gcp-vertex-credentials" ||
         (key.size() > 2 && key.front() == '<' && key.back() == '>' &&
          key.substr(1, key.size() - 2).find('>') == std::string_view::npos);
}

std::optional<std::string> fills_key(const Json& settings) {
  const JsonView view(settings);
  const bool keyless = is_blank(view["apiKey"].text());
  if (const std::string_view api = view["api"].text();
      api == "google-vertex" && vertex_keyless(view["apiKey"].text()))
    return std::string(kSigningFormats[1].credentials);
  if (const JsonArray* models = view["models"].array()) {
    for (const Json& model : *models) {
      if (JsonView(model)["api"].text() == "google-vertex" && vertex_keyless(view["apiKey"].text()))
        return std::string(kSigningFormats[1].credentials);
    }
  }
  std::vector<std::string_view> formats{view["api"].text()};
  if (const JsonArray* models = view["models"].array()) {
    for (const Json& model : *models) formats.push_back(JsonView(model)["api"].text());
  }
  for (const SigningFormat& format : kSigningFormats) {
    if ((format.even_with_key || keyless) && std::ranges::find(formats, format.api) != formats.end())
      return std::string(format.credentials);
  }
  return std::nullopt;
}

/// Pi takes the key of a provider from its own `auth.json` first, by the provider's exact name, whatever
/// key the entry carries.
std::optional<std::string> stored_login(std::string_view id, const Json&) {
  const auto dir = get_pi_agent_dir();
  if (!dir) return std::nullopt;
  const std::vector<std::string> names = stored_login_names(*dir / "auth.json");
  if (std::ranges::find(names, id) == names.end()) return std::nullopt;
  return fmt::format("the login Pi keeps for \"{}\" in its auth.json", id);
}

/// Pi looks a provider up by its name in lower case, the last of one folded name winning.
std::string fold_name(std::string_view name) { return models_json_folded_name(name); }

}  // namespace

const OutsideMembers& pi_outside_members() {
  static const OutsideMembers members{.settings = kSettings,
                                      .text_reach = &text_reach,
                                      .built_in_providers = kBuiltInProviders,
                                      .fold_name = &fold_name,
                                      .fills_key = &fills_key,
                                      .stored_login = &stored_login};
  return members;
}

}  // namespace quilvane
