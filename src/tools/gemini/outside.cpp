// What a Gemini CLI provider and its snippet may bring from outside without a question: the address, key and
// model of its `.env`, and of its settings file the model, the look and the way it signs in. Gemini CLI
// fills `$NAME` and `${NAME}` in its settings from the environment, so a kept text that does waits too.
#include "model/outside_input.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kSettings[] = {
    "env.GEMINI_API_KEY",
    "env.GOOGLE_GEMINI_BASE_URL",
    "env.GEMINI_MODEL",
    "env.GOOGLE_API_KEY",
    "config.model.name",
    "config.ui",
    "config.theme",
    "config.selectedAuthType",
    "config.security.auth.selectedType",
    "config.general.vimMode",
    "config.general.disableAutoUpdate",
    "config.general.disableUpdateNag",
    "config.privacy.usageStatisticsEnabled",
};
constexpr std::string_view kSnippet[] = {"GEMINI_MODEL"};

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  (void)path;
  if (references_environment(text)) return "environment";
  return std::nullopt;
}

}  // namespace

const OutsideMembers& gemini_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .snippet = kSnippet, .text_reach = &text_reach};
  return members;
}

}  // namespace quilvane
