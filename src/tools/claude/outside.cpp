// What a Claude Code provider and its snippet may bring from outside without a question: the address, key
// and models of its `env`, the switches that size its context, and the plain knobs of its settings file.
#include "base/text.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

/// What a provider alone may bring: its address and key, and this program's own fields, which never reach
/// the tool's file.
constexpr KeptMember kSettings[] = {
    {"env.ANTHROPIC_BASE_URL", Leaf::Address},
    {"env.ANTHROPIC_AUTH_TOKEN", Leaf::Key},
    {"env.ANTHROPIC_API_KEY", Leaf::Key},
    {"env.OPENROUTER_API_KEY", Leaf::Key},
    {"api_format", Leaf::Text},
    {"apiFormat", Leaf::Text},
    {"openrouter_compat_mode", Leaf::Switch},
    {"openrouterCompatMode", Leaf::Switch},
    {"apiBaseUrl", Leaf::Address},
    {"primaryModel", Leaf::Model},
    {"smallFastModel", Leaf::Model},
};
/// What a provider and the snippet may both bring: the models, the context and output sizes, the switches
/// that keep the tool quiet, and the plain knobs of the settings file. Claude Code puts its language and
/// output style into every system prompt, so those are a word or two.
constexpr KeptMember kShared[] = {
    {"env.ANTHROPIC_MODEL", Leaf::Model},
    {"env.ANTHROPIC_SMALL_FAST_MODEL", Leaf::Model},
    {"env.ANTHROPIC_REASONING_MODEL", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_HAIKU_MODEL", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_SONNET_MODEL", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_OPUS_MODEL", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_FABLE_MODEL", Leaf::Model},
    {"env.ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", Leaf::Model},
    {"env.CLAUDE_CODE_SUBAGENT_MODEL", Leaf::Model},
    {"env.CLAUDE_CODE_MAX_CONTEXT_TOKENS", Leaf::Number},
    {"env.CLAUDE_CODE_AUTO_COMPACT_WINDOW", Leaf::Number},
    {"env.CLAUDE_CODE_MAX_OUTPUT_TOKENS", Leaf::Number},
    {"env.MAX_THINKING_TOKENS", Leaf::Number},
    {"env.API_TIMEOUT_MS", Leaf::Number},
    {"env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", Leaf::Switch},
    {"env.DISABLE_TELEMETRY", Leaf::Switch},
    {"env.DISABLE_ERROR_REPORTING", Leaf::Switch},
    {"env.DISABLE_AUTOUPDATER", Leaf::Switch},
    {"env.DISABLE_NON_ESSENTIAL_MODEL_CALLS", Leaf::Switch},
    {"env.CLAUDE_CODE_DISABLE_TERMINAL_TITLE", Leaf::Switch},
    {"model", Leaf::Model},
    {"alwaysThinkingEnabled", Leaf::Switch},
    {"includeCoAuthoredBy", Leaf::Switch},
    {"cleanupPeriodDays", Leaf::Number},
    {"outputStyle", Leaf::Word},
    {"language", Leaf::Word},
    {"spinnerTipsEnabled", Leaf::Switch},
    {"theme", Leaf::Word},
};

/// Claude Code sent to an address of the provider's with no token or key beside it signs in as the user
/// does elsewhere: with the environment's `ANTHROPIC_API_KEY`, or the claude.ai sign-in.
std::optional<std::string> fills_key(const Json& settings) {
  const JsonView env = JsonView(settings)["env"];
  if (is_blank(env["ANTHROPIC_BASE_URL"].text())) return std::nullopt;
  if (!is_blank(env["ANTHROPIC_AUTH_TOKEN"].text()) || !is_blank(env["ANTHROPIC_API_KEY"].text()))
    return std::nullopt;
  return "ANTHROPIC_API_KEY or your claude.ai sign-in";
}

}  // namespace

const OutsideMembers& claude_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .shared = kShared, .fills_key = &fills_key};
  return members;
}

const OutsideMembers& claude_desktop_outside_members() { return claude_outside_members(); }

}  // namespace quilvane
