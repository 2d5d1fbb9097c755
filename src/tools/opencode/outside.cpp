// What an OpenCode provider (an entry of its file) may bring from outside without a question: its name,
// address, key, headers and models, and an AI SDK package of the known ones. OpenCode installs and loads
// whatever package `npm` names, and fills `{env:NAME}` and `{file:path}` in every text, so those wait.
#include "model/outside_input.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kSettings[] = {
    "npm", "name", "options.baseURL", "options.apiKey", "options.headers", "options.timeout", "models",
};

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  if (references_environment(text)) return "environment";
  if (path.size() == 1 && path.front() == "npm" && !text.starts_with("@ai-sdk/")) return "package";
  return std::nullopt;
}

}  // namespace

const OutsideMembers& opencode_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .text_reach = &text_reach};
  return members;
}

}  // namespace quilvane
