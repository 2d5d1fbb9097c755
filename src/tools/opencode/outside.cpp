// What an OpenCode provider (an entry of its file) may bring from outside without a question: its name,
// address, key, headers and models, and an AI SDK package of the known ones. OpenCode installs and loads
// whatever package `npm` names, and fills `{env:NAME}` and `{file:path}` in every text, so those wait.
#include "model/outside_input.h"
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
