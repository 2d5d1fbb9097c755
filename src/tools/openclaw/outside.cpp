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

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  (void)path;
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

}  // namespace

const OutsideMembers& openclaw_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .text_reach = &text_reach};
  return members;
}

}  // namespace quilvane
