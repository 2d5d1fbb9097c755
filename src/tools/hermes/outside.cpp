// What a Hermes provider (an entry of its `config.yaml`) may bring from outside without a question: its
// name, address, key, format, limits and models, and where this program found it. Hermes fills `${NAME}` in
// its file from the environment, so a text that asks for it waits.
#include "model/outside_input.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kSettings[] = {
    "name",         "base_url",  "baseUrl",        "api_key",       "apiKey", "api_mode", "apiMode",
    "max_tokens",   "maxTokens", "context_length", "contextLength", "model",  "models",   "_qvl_source",
    "provider_key", "api",
};

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  (void)path;
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

}  // namespace

const OutsideMembers& hermes_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .text_reach = &text_reach};
  return members;
}

}  // namespace quilvane
