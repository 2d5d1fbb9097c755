/*
 * Holds the constant table of tools and answers lookups in it. A lookup turns the app's enumerator
 * into an index, so the rows must stand in the order of `kAllApps`, which is checked while
 * compiling. Two further functions derive an answer from the rows: which tool's proxy settings
 * apply, and what name messages use. The data is constant and has static storage, so the
 * references, spans and views handed out stay valid for the whole run and need no lock.
 */
#include "model/tool_traits.h"

namespace quilvane {
namespace {

using enum LiveLanguage;

// The paths start with `env.` where the member is a variable, because this tool's snippet is
// merged into the whole settings object. The names sit in an array of their own because the row
// holds only a span over them.
constexpr std::string_view kClaudeOwnMembers[] = {
    "env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_API_KEY",
    "env.OPENROUTER_API_KEY", "env.GOOGLE_API_KEY",       "apiKeyHelper",
};
constexpr std::string_view kCodexOwnMembers[] = {
    "model_provider",   "model_providers",           "openai_base_url",
    "chatgpt_base_url", "experimental_bearer_token", "preferred_auth_method",
};
// Bare names, unlike the Claude list: a `JsonEnv` snippet holds the variables themselves, with no
// `env` object around them.
constexpr std::string_view kGeminiOwnMembers[] = {
    "GOOGLE_GEMINI_BASE_URL",
    "GEMINI_BASE_URL",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
};

// A field that a row leaves out takes its default from `ToolTraits`, and the same goes inside
// `proxy_row`: Gemini gets 5 retries but keeps the 60-second first-byte timeout, and Codex, which
// has no `proxy_row`, gets 3 retries. The designators must follow the order in which the struct
// declares its fields.
constexpr std::array<ToolTraits, kAllApps.size()> kTools = {{
    {.app = AppType::Claude,
     .display_name = "Claude Code",
     .variant_name = "Claude",
     .keeps_current = true,
     .takes_switch_lock = true,
     .imports_live_config = true,
     .takeover = true,
     .proxy_row = {.max_retries = 6,
                   .streaming_first_byte_timeout = 90,
                   .streaming_idle_timeout = 180,
                   .circuit_failure_threshold = 8,
                   .circuit_success_threshold = 3,
                   .circuit_timeout_seconds = 90,
                   .circuit_error_rate_threshold = 0.7,
                   .circuit_min_requests = 15},
     .mcp = true,
     .mcp_other_side = true,
     .skills = true,
     .skill_flag_stored = true,
     .legacy_mcp_section = true,
     .live_language = Json,
     .client_format = ApiFormat::Anthropic,
     .common_snippet = CommonSnippet::Json,
     .snippet_never_sets = kClaudeOwnMembers,
     .context_from_env = true,
     .universal = true,
     .env_overrides = true},
    {.app = AppType::ClaudeDesktop,
     .display_name = "Claude Desktop",
     .variant_name = "ClaudeDesktop",
     .keeps_current = true,
     .prompt_file = false,
     .live_language = Json,
     .client_format = ApiFormat::Anthropic,
     .borrows_proxy_settings = true},
    {.app = AppType::Codex,
     .display_name = "Codex",
     .variant_name = "Codex",
     .keeps_current = true,
     .takes_switch_lock = true,
     .imports_live_config = true,
     .takeover = true,
     .mcp = true,
     .mcp_other_side = true,
     .skills = true,
     .skill_flag_stored = true,
     .legacy_mcp_section = true,
     .live_language = Toml,
     .official_bypasses_proxy = true,
     .client_format = ApiFormat::OpenAiResponses,
     .common_snippet = CommonSnippet::Toml,
     .snippet_never_sets = kCodexOwnMembers,
     .account_bound_live = true,
     .universal = true,
     .env_overrides = true},
    {.app = AppType::Gemini,
     .display_name = "Gemini CLI",
     .variant_name = "Gemini",
     .keeps_current = true,
     .takes_switch_lock = true,
     .imports_live_config = true,
     .takeover = true,
     .proxy_row = {.max_retries = 5},
     .mcp = true,
     .mcp_other_side = true,
     .skills = true,
     .skill_flag_stored = true,
     .legacy_mcp_section = true,
     .live_language = Json,
     .client_format = ApiFormat::GeminiNative,
     .common_snippet = CommonSnippet::JsonEnv,
     .snippet_never_sets = kGeminiOwnMembers,
     .universal = true,
     .env_overrides = true},
    {.app = AppType::GrokBuild,
     .display_name = "Grok Build",
     .variant_name = "GrokBuild",
     .message_name = "Grok Build",
     .keeps_current = true,
     .takes_switch_lock = true,
     .imports_live_config = true,
     .takeover = true,
     .mcp = true,
     .skills = true,
     .skill_flag_stored = true,
     .live_language = Toml,
     .client_format = ApiFormat::OpenAiResponses,
     .env_overrides = true},
    {.app = AppType::OpenCode,
     .display_name = "OpenCode",
     .variant_name = "OpenCode",
     .provider_mode = ProviderMode::Additive,
     .mcp = true,
     .mcp_other_side = true,
     .skills = true,
     .skill_flag_stored = true,
     .legacy_mcp_section = true,
     .keeps_legacy_mcp_section = true,
     .live_language = Json},
    {.app = AppType::OpenClaw,
     .display_name = "OpenClaw",
     .variant_name = "OpenClaw",
     .provider_mode = ProviderMode::Additive,
     .live_language = Json5},
    {.app = AppType::Hermes,
     .display_name = "Hermes",
     .variant_name = "Hermes",
     .provider_mode = ProviderMode::Additive,
     .mcp = true,
     .skills = true,
     .skill_flag_stored = true,
     .shown_at_first = false,
     .live_language = Yaml},
    {.app = AppType::Pi,
     .display_name = "Pi",
     .variant_name = "Pi",
     .skills = true,
     .legacy_sections = false,
     .live_language = Json,
     .proxy_routes = false},
}};

constexpr bool in_app_order() {
  for (std::size_t i = 0; i < kAllApps.size(); ++i) {
    if (kTools[i].app != kAllApps[i]) return false;
  }
  return true;
}
// The array's size rejects a surplus row but fills a missing last one with default values, whose
// `app` does not match. This turns that, or two swapped rows, into a compile error.
static_assert(in_app_order(), "one row a tool, in the order of kAllApps");

}  // namespace

std::span<const ToolTraits> all_tool_traits() { return kTools; }

// The enumerators' values must count from 0 in the order of `kAllApps`, since the value itself is
// the index.
const ToolTraits& tool_traits(AppType app) { return kTools[static_cast<std::size_t>(app)]; }

AppType proxy_settings_app(AppType app) {
  const ToolTraits& own = tool_traits(app);
  if (!own.borrows_proxy_settings) return app;
  for (const ToolTraits& other : kTools) {
    // The first match in table order wins: `ClaudeDesktop` speaks Anthropic, so it gets `Claude`.
    // Codex and GrokBuild share a format, so a borrower that spoke it would get Codex, the earlier
    // row.
    if (other.takeover && other.client_format == own.client_format) return other.app;
  }
  // With no match the tool stands for itself, so callers always get a usable app.
  return app;
}

std::string_view message_name(AppType app) {
  const ToolTraits& tool = tool_traits(app);
  // `Claude` sets no message name and yields "Claude", not its display name "Claude Code".
  return tool.message_name.empty() ? tool.variant_name : tool.message_name;
}

}  // namespace quilvane
