// What a Claude Code provider and its snippet may bring from outside without a question: the address, key
// and models of its `env`, the switches that size its context, and the plain knobs of its settings file.
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

/// What a provider alone may bring: its address and key, and this program's own fields, which never reach
/// the tool's file.
constexpr std::string_view kSettings[] = {
    "env.ANTHROPIC_BASE_URL",
    "env.ANTHROPIC_AUTH_TOKEN",
    "env.ANTHROPIC_API_KEY",
    "env.OPENROUTER_API_KEY",
    "api_format",
    "apiFormat",
    "openrouter_compat_mode",
    "openrouterCompatMode",
    "apiBaseUrl",
    "primaryModel",
    "smallFastModel",
};
/// What a provider and the snippet may both bring: the models, the context and output sizes, the switches
/// that keep the tool quiet, and the plain knobs of the settings file.
constexpr std::string_view kShared[] = {
    "env.ANTHROPIC_MODEL",
    "env.ANTHROPIC_SMALL_FAST_MODEL",
    "env.ANTHROPIC_REASONING_MODEL",
    "env.ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "env.ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "env.ANTHROPIC_DEFAULT_SONNET_MODEL",
    "env.ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "env.ANTHROPIC_DEFAULT_OPUS_MODEL",
    "env.ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "env.ANTHROPIC_DEFAULT_FABLE_MODEL",
    "env.ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "env.CLAUDE_CODE_SUBAGENT_MODEL",
    "env.CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "env.CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "env.CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "env.MAX_THINKING_TOKENS",
    "env.API_TIMEOUT_MS",
    "env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "env.DISABLE_TELEMETRY",
    "env.DISABLE_ERROR_REPORTING",
    "env.DISABLE_AUTOUPDATER",
    "env.DISABLE_NON_ESSENTIAL_MODEL_CALLS",
    "env.CLAUDE_CODE_DISABLE_TERMINAL_TITLE",
    "model",
    "alwaysThinkingEnabled",
    "includeCoAuthoredBy",
    "cleanupPeriodDays",
    "outputStyle",
    "language",
    "spinnerTipsEnabled",
    "theme",
};

}  // namespace

const OutsideMembers& claude_outside_members() {
  static const OutsideMembers members{.settings = kSettings, .shared = kShared};
  return members;
}

const OutsideMembers& claude_desktop_outside_members() { return claude_outside_members(); }

}  // namespace quilvane
