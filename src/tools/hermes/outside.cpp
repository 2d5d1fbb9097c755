// What a Hermes provider (an entry of its `config.yaml`) may bring from outside without a question: its
// name, address, key, format, limits and models, and where this program found it. Hermes fills `${NAME}` in
// its file from the environment, so a text that asks for it waits.
#include "base/text.h"
#include "model/outside_input.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kSettings[] = {
    {"name", Leaf::Text},
    {"base_url", Leaf::Address},
    {"baseUrl", Leaf::Address},
    {"api_key", Leaf::Key},
    {"apiKey", Leaf::Key},
    {"api_mode", Leaf::Text},
    {"apiMode", Leaf::Text},
    {"max_tokens", Leaf::Number},
    {"maxTokens", Leaf::Number},
    {"context_length", Leaf::Number},
    {"contextLength", Leaf::Number},
    {"model", Leaf::Model},
    // Its models: a list of names, or of entries, or entries by name.
    {"models.*", Leaf::Model},
    {"models.*.id", Leaf::Model},
    {"models.*.name", Leaf::Text},
    {"models.*.context_length", Leaf::Number},
    {"models.*.max_tokens", Leaf::Number},
    {"_qvl_source", Leaf::Text},
    {"provider_key", Leaf::Text},
    {"api", Leaf::Text},
};

/// The providers Hermes knows itself: a custom one of these names, read trimmed and lower-cased as Hermes
/// reads a provider's name (`OpenRouter`, ` openrouter`), takes the key the user gave Hermes for the
/// built-in one.
constexpr std::string_view kBuiltInProviders[] = {
    "openrouter", "nous",        "anthropic", "openai-codex", "copilot",  "gemini",
    "zai",        "kimi-coding", "minimax",   "minimax-cn",   "deepseek", "xai",
};

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  (void)path;
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

/// The address Hermes' writer leaves: its alias `baseUrl`, which it takes over `base_url`.
std::vector<std::string> more_addresses(const Json& settings) {
  std::string url(trim(JsonView(settings)["baseUrl"].text()));
  while (url.ends_with('/')) url.pop_back();
  if (url.empty()) return {};
  return {std::move(url)};
}

}  // namespace

const OutsideMembers& hermes_outside_members() {
  static const OutsideMembers members{.settings = kSettings,
                                      .text_reach = &text_reach,
                                      .built_in_providers = kBuiltInProviders,
                                      .more_addresses = &more_addresses,
                                      .fold_name = &trimmed_lower_name};
  return members;
}

}  // namespace quilvane
