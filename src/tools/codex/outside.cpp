// What a Codex provider and its snippet may bring from outside without a question: the key of its
// `auth.json`, and of its `config.toml` the model, the provider tables' address and wire format, and the
// plain knobs of the model's answers. A provider table's `env_key` or `env_http_headers`, an MCP server, a
// `notify` program or a shell policy waits for the user. Each provider table's address is one the key may go
// to: the user chooses the table by `model_provider` (or `-c` on the command line).
#include "base/text.h"
#include "formats/toml_document.h"
#include "live/codex/codex_provider_tables.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kSettings[] = {
    {"auth.OPENAI_API_KEY", Leaf::Key},       {"auth.auth_mode", Leaf::Text},
    {"auth.tokens.id_token", Leaf::Key},      {"auth.tokens.access_token", Leaf::Key},
    {"auth.tokens.refresh_token", Leaf::Key}, {"auth.tokens.account_id", Leaf::Text},
    {"auth.last_refresh", Leaf::Text},
};
/// A provider's own keys of `config.toml`: its model and the tables that say where it is and how it is
/// spoken to.
constexpr KeptMember kToml[] = {
    {"model", Leaf::Model},
    {"model_provider", Leaf::Text},
    {"base_url", Leaf::Address},
    {"wire_api", Leaf::Text},
    {"preferred_auth_method", Leaf::Text},
    {"model_providers.*.name", Leaf::Text},
    {"model_providers.*.base_url", Leaf::Address},
    {"model_providers.*.wire_api", Leaf::Text},
    {"model_providers.*.requires_openai_auth", Leaf::Switch},
    {"model_providers.*.query_params.*", Leaf::Text},
    {"model_providers.*.request_max_retries", Leaf::Number},
    {"model_providers.*.stream_max_retries", Leaf::Number},
    {"model_providers.*.stream_idle_timeout_ms", Leaf::Number},
};
/// What a provider's `config.toml` and the snippet may both bring: the plain knobs of the model's answers.
constexpr KeptMember kShared[] = {
    {"model_reasoning_effort", Leaf::Text},
    {"model_reasoning_summary", Leaf::Text},
    {"model_verbosity", Leaf::Text},
    {"model_context_window", Leaf::Number},
    {"model_auto_compact_token_limit", Leaf::Number},
    {"model_supports_reasoning_summaries", Leaf::Switch},
    {"disable_response_storage", Leaf::Switch},
    {"show_raw_agent_reasoning", Leaf::Switch},
    {"hide_agent_reasoning", Leaf::Switch},
    {"web_search", Leaf::Switch},
};

/// Every provider table's address.
std::vector<std::string> more_addresses(const Json& settings) {
  return toml_table_addresses(settings, "config", "model_providers");
}

/// The provider the switch refuses without a key: one Codex would sign in to with the user's own login.
std::optional<std::string> fills_key(const Json& settings) {
  const JsonView view(settings);
  const Json auth = view["auth"].copy();
  if (!codex_falls_back_to_login(auth.is_object() ? auth : Json(JsonObject{}), view["config"].text()))
    return std::nullopt;
  return "your ChatGPT sign-in";
}

}  // namespace

const OutsideMembers& codex_outside_members() {
  static const OutsideMembers members{.settings = kSettings,
                                      .shared = kShared,
                                      .toml_member = "config",
                                      .toml = kToml,
                                      .more_addresses = &more_addresses,
                                      .fills_key = &fills_key};
  return members;
}

}  // namespace quilvane
