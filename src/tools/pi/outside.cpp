// What a Pi provider (an entry of its `models.json`) may bring from outside without a question: its
// address, key, format, headers and models. Pi runs a key or a header that starts with "!" as a shell
// command, and reads one that names a variable from the environment: those wait for the user.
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

bool variable_name(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  for (const char c : text) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  const bool secret = !path.empty() && (path.front() == "apiKey" || path.front() == "headers");
  if (secret && text.starts_with("!")) return "command";
  if (secret && variable_name(text)) return "environment";
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

}  // namespace

const OutsideMembers& pi_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .text_reach = &text_reach};
  return members;
}

}  // namespace quilvane
