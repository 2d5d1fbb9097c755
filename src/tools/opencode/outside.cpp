// What an OpenCode provider (an entry of its file) may bring from outside without a question: its name,
// address, key, headers and models, and an AI SDK package of the known ones. OpenCode installs and loads
// whatever package `npm` names, and fills `{env:NAME}` and `{file:path}` in the raw text of its file before
// it reads it, member names included, so those wait wherever they are. A package given no key reads the
// user's own from the environment.
#include <algorithm>

#include "base/text.h"
#include "model/outside_input.h"
#include "platform/environment.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kSettings[] = {
    {"npm", Leaf::Text},
    {"name", Leaf::Text},
    {"options.baseURL", Leaf::Address},
    {"options.apiKey", Leaf::Key},
    {"options.headers.*", Leaf::Key},
    {"options.timeout", Leaf::Scalar},
    {"models.*.id", Leaf::Model},
    {"models.*.name", Leaf::Text},
    {"models.*.reasoning", Leaf::Switch},
    {"models.*.tool_call", Leaf::Switch},
    {"models.*.attachment", Leaf::Switch},
    {"models.*.temperature", Leaf::Switch},
    {"models.*.limit.context", Leaf::Number},
    {"models.*.limit.output", Leaf::Number},
    {"models.*.modalities.input", Leaf::Texts},
    {"models.*.modalities.output", Leaf::Texts},
    {"models.*.cost.*", Leaf::Number},
};

/// The providers OpenCode knows itself (its bundled catalogue): an entry of one of these names is merged
/// into the built-in one, which keeps the key the user gave OpenCode for it.
constexpr std::string_view kBuiltInProviders[] = {
    "302ai",
    "abacus",
    "abliteration-ai",
    "above",
    "agentrouter",
    "agnes",
    "ai-router",
    "ai21",
    "aiand",
    "aihubmix",
    "aimlapi",
    "ainetcafe",
    "aixy",
    "aki-io",
    "alibaba",
    "alibaba-cn",
    "alibaba-coding-plan",
    "alibaba-coding-plan-cn",
    "alibaba-token-plan",
    "alibaba-token-plan-cn",
    "amazon-bedrock",
    "ambient",
    "amd",
    "anthropic",
    "anyapi",
    "arcee",
    "atomic-chat",
    "auriko",
    "azure",
    "azure-cognitive-services",
    "bailing",
    "baseten",
    "bee",
    "berget",
    "blueclaw",
    "bothub",
    "boundless",
    "cerebras",
    "chutes",
    "clarifai",
    "claudinio",
    "cline-pass",
    "cloudferro-sherlock",
    "cloudflare-ai-gateway",
    "cloudflare-workers-ai",
    "cohere",
    "commandcode",
    "coralbricks",
    "cortecs",
    "crossmodel",
    "crusoe",
    "daoxe",
    "databricks",
    "deepinfra",
    "deepseek",
    "digitalocean",
    "dinference",
    "drun",
    "ebcloud",
    "echo",
    "edenai",
    "empiriolabs",
    "engy",
    "evroc",
    "fastrouter",
    "fireworks-ai",
    "freemodel",
    "friendli",
    "frogbot",
    "github-copilot",
    "gitlab",
    "gmicloud",
    "google",
    "google-vertex",
    "google-vertex-anthropic",
    "greenpt",
    "groq",
    "helicone",
    "hetzner",
    "hpc-ai",
    "huggingface",
    "hyper",
    "impossibl",
    "inception",
    "inceptron",
    "inco",
    "infer",
    "inference",
    "inferx",
    "infomaniak",
    "io-net",
    "iteracompute",
    "jalapeno",
    "jiekou",
    "kenari",
    "kilo",
    "kimi-code-plan-cn",
    "kimi-code-plan-global",
    "klokintegration",
    "kosmik",
    "kuae-cloud-coding-plan",
    "lilac",
    "liquid",
    "llmgateway",
    "llmgateway-providers",
    "llmtech",
    "llmtr",
    "lmstudio",
    "longcat",
    "lowrouter",
    "lucidquery",
    "lynkr",
    "meganova",
    "melious",
    "merge-gateway",
    "meta",
    "minimax",
    "minimax-cn",
    "minimax-cn-coding-plan",
    "minimax-coding-plan",
    "mistral",
    "mixlayer",
    "moark",
    "modal",
    "model-oracle-ai",
    "modelis",
    "modelscope",
    "modular",
    "moonshotai",
    "moonshotai-cn",
    "morph",
    "munito",
    "munito-eu",
    "nan",
    "nano-gpt",
    "nearai",
    "nebius",
    "neon",
    "neosmith",
    "neuralwatt",
    "nova",
    "novita-ai",
    "nvidia",
    "oci",
    "ofox",
    "ollama-cloud",
    "openai",
    "opencode",
    "opencode-go",
    "openreason",
    "openrouter",
    "opper",
    "orcarouter",
    "ovhcloud",
    "pareto",
    "pendra",
    "perplexity",
    "perplexity-agent",
    "pioneer",
    "poe",
    "poolside",
    "prime",
    "privatemode-ai",
    "qihang-ai",
    "qiniu-ai",
    "qvac",
    "reflection",
    "regolo-ai",
    "requesty",
    "routing-run",
    "runinfra",
    "sakana",
    "salad-cloud",
    "sambanova",
    "sap-ai-core",
    "sarvam",
    "scaleway",
    "scnet-token-plan",
    "scx-ai",
    "sensenova",
    "siliconflow",
    "siliconflow-cn",
    "snowflake-cortex",
    "stackit",
    "standardcompute",
    "stepfun",
    "stepfun-ai",
    "stepfun-ai-step-plan",
    "stepfun-step-plan",
    "subconscious",
    "submodel",
    "synthetic",
    "tempr",
    "tencent-coding-plan",
    "tencent-token-plan",
    "tencent-tokenhub",
    "tensorx",
    "the-grid-ai",
    "thinkingmachines",
    "tinfoil",
    "togetherai",
    "tokengo",
    "tokenrouter",
    "trustedrouter",
    "umans-ai",
    "umans-ai-coding-plan",
    "unorouter",
    "upstage",
    "vancine",
    "venice",
    "vercel",
    "vispark",
    "vivgrid",
    "volcengine",
    "volcengine-coding-plan",
    "vultr",
    "wafer.ai",
    "wallaby",
    "wandb",
    "watsonx",
    "xai",
    "xiaomi",
    "xiaomi-token-plan-ams",
    "xiaomi-token-plan-cn",
    "xiaomi-token-plan-sgp",
    "xpersona",
    "zai",
    "zai-coding-plan",
    "zeldoc",
    "zenifra",
    "zenmux",
    "zhipuai",
    "zhipuai-coding-plan",
};

/// Whether `npm` names exactly a package of the AI SDK's (`@ai-sdk/` then a name of lower-case letters,
/// digits and `-`): anything more (a version, a tarball's address, a path, `..`) is what OpenCode would fetch
/// and run in its place.
bool known_sdk_package(std::string_view package) {
  const std::optional<std::string_view> name = strip_prefix(package, "@ai-sdk/");
  return name && !name->empty() && name->front() != '-' && std::ranges::all_of(*name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  if (references_environment(text)) return "environment";
  if (path.size() == 1 && path.front() == "npm" && !known_sdk_package(text)) return "package";
  return std::nullopt;
}

/// The variable each AI SDK package reads its key from when its provider gives it none.
constexpr std::pair<std::string_view, std::string_view> kPackageKeys[] = {
    {"@ai-sdk/anthropic", "ANTHROPIC_API_KEY"},
    {"@ai-sdk/openai", "OPENAI_API_KEY"},
    {"@ai-sdk/azure", "AZURE_API_KEY"},
    {"@ai-sdk/google", "GOOGLE_GENERATIVE_AI_API_KEY"},
    {"@ai-sdk/google-vertex", "your Google Cloud credentials"},
    {"@ai-sdk/amazon-bedrock", "your AWS credentials"},
    {"@ai-sdk/xai", "XAI_API_KEY"},
    {"@ai-sdk/mistral", "MISTRAL_API_KEY"},
    {"@ai-sdk/groq", "GROQ_API_KEY"},
    {"@ai-sdk/deepseek", "DEEPSEEK_API_KEY"},
    {"@ai-sdk/cerebras", "CEREBRAS_API_KEY"},
    {"@ai-sdk/togetherai", "TOGETHER_AI_API_KEY"},
    {"@ai-sdk/perplexity", "PERPLEXITY_API_KEY"},
    {"@ai-sdk/cohere", "COHERE_API_KEY"},
    {"@ai-sdk/deepinfra", "DEEPINFRA_API_KEY"},
    {"@ai-sdk/fireworks", "FIREWORKS_API_KEY"},
    {"@ai-sdk/vercel", "VERCEL_API_KEY"},
    {"@ai-sdk/gateway", "AI_GATEWAY_API_KEY"},
};

/// A provider without `options.apiKey`: every AI SDK package but the OpenAI-compatible one, which sends no
/// key then, reads the user's own from a variable of the environment.
std::optional<std::string> fills_key(const Json& settings) {
  const JsonView view(settings);
  if (!is_blank(view["options"]["apiKey"].text())) return std::nullopt;
  const std::string_view package = view["npm"].text();
  if (package.empty() || package == "@ai-sdk/openai-compatible" || !package.starts_with("@ai-sdk/"))
    return std::nullopt;
  const auto named =
      std::ranges::find(kPackageKeys, package, &std::pair<std::string_view, std::string_view>::first);
  return std::string(named != std::end(kPackageKeys) ? named->second : "the package's own variable");
}

/// OpenCode fills a provider that gives no `options.apiKey` with the key its own `auth.json` holds under
/// the provider's exact name, for any name, its catalogue's or not.
std::optional<std::string> stored_login(std::string_view id, const Json& settings) {
  if (!is_blank(JsonView(settings)["options"]["apiKey"].text())) return std::nullopt;
  const std::vector<std::string> names = stored_login_names(user_data_dir() / "opencode" / "auth.json");
  if (std::ranges::find(names, id) == names.end()) return std::nullopt;
  return fmt::format("the login OpenCode keeps for \"{}\" in its auth.json", id);
}

}  // namespace

const OutsideMembers& opencode_outside_members() {
  static const OutsideMembers members{.settings = kSettings,
                                      .text_reach = &text_reach,
                                      .fills_names = true,
                                      .built_in_providers = kBuiltInProviders,
                                      .fills_key = &fills_key,
                                      .stored_login = &stored_login};
  return members;
}

}  // namespace quilvane
