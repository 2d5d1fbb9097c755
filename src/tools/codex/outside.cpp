// What a Codex provider and its snippet may bring from outside without a question: the key of its
// `auth.json`, and of its `config.toml` the model, the provider tables' address and wire format, and the
// plain knobs of the model's answers. A provider table's `env_key` or `env_http_headers`, an MCP server, a
// `notify` program or a shell policy waits for the user.
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kSettings[] = {"auth.OPENAI_API_KEY", "auth.auth_mode", "auth.tokens",
                                          "auth.last_refresh"};
/// A provider's own keys of `config.toml`: its model and the tables that say where it is and how it is
/// spoken to.
constexpr std::string_view kToml[] = {
    "model",
    "model_provider",
    "base_url",
    "wire_api",
    "preferred_auth_method",
    "model_providers.*.name",
    "model_providers.*.base_url",
    "model_providers.*.wire_api",
    "model_providers.*.requires_openai_auth",
    "model_providers.*.query_params",
    "model_providers.*.request_max_retries",
    "model_providers.*.stream_max_retries",
    "model_providers.*.stream_idle_timeout_ms",
};
/// What a provider's `config.toml` and the snippet may both bring: the plain knobs of the model's answers.
constexpr std::string_view kShared[] = {
    "model_reasoning_effort",
    "model_reasoning_summary",
    "model_verbosity",
    "model_context_window",
    "model_auto_compact_token_limit",
    "model_supports_reasoning_summaries",
    "disable_response_storage",
    "show_raw_agent_reasoning",
    "hide_agent_reasoning",
    "web_search",
};

}  // namespace

const OutsideMembers& codex_outside_members() {
  static const OutsideMembers members{
      .settings = kSettings, .shared = kShared, .toml_member = "config", .toml = kToml};
  return members;
}

}  // namespace quilvane
