// What an OpenClaw provider (an entry of its file) may bring from outside without a question: its address,
// key, format, headers and models. OpenClaw fills `${NAME}` in its file from the environment, so a text that
// asks for it waits.
#include "model/outside_input.h"
#include "tools/outside_facet.h"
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

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  (void)path;
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

}  // namespace

const OutsideMembers& openclaw_outside_members() {
  static const OutsideMembers members{
      .settings = kSettings, .text_reach = &text_reach, .built_in_providers = kBuiltInProviders};
  return members;
}

}  // namespace quilvane
