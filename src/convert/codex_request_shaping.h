// Per-provider shaping of requests from Codex-family clients: the model in effect, a prompt cache key for
// upstreams that use one, and how a Chat upstream takes reasoning settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "convert/responses_to_chat_request.h"

namespace quilvane {

/// What these decisions read of a provider.
struct CodexProviderFacts {
  std::string name;
  Json settings;  ///< Its settings: "model", "base_url"/"baseURL", "config" (TOML text), "modelCatalog".
  std::optional<ChatReasoningProfile> configured_reasoning;  ///< Its own "codexChatReasoning" option.
  std::optional<std::string> prompt_cache_routing;           ///< "enabled", "disabled" or automatic.
  /// The model of the default entry of its "config" TOML (the model table Grok Build's form has), read by
  /// whoever knows that form.
  std::optional<std::string> default_entry_model;
};

std::unordered_set<std::string> collect_catalog_model_ids(JsonView models);
std::optional<std::string> codex_config_model(const CodexProviderFacts& provider);
/// The model in effect; a configured model replaces one the catalog does not list.
std::optional<std::string> codex_model_catalog_lookup(const CodexProviderFacts& provider, Json& body);
/// Whether "prompt_cache_key" was set.
bool codex_prompt_cache_key_mode(const CodexProviderFacts& provider, Json& body,
                                 std::optional<std::string_view> preferred_key,
                                 std::optional<std::string_view> fallback_key);
std::optional<ChatReasoningProfile> codex_chat_reasoning_profile(const CodexProviderFacts& provider,
                                                                 const Json& body);

/// The base URL of a Codex config.toml: that of the active model provider table, else the top-level one.
std::optional<std::string> codex_toml_base_url(std::string_view config_toml);
/// The same, of a config.toml as read.
std::optional<std::string> codex_table_base_url(const Json& table);

}  // namespace quilvane
