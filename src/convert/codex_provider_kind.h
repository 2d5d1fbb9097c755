// What kind of upstream a provider of the Codex-family apps (Codex, Grok Build, OpenCode, OpenClaw, Hermes)
// is: the official ChatGPT login, an xAI account, or an endpoint that speaks Chat Completions, Anthropic
// Messages or xAI's Responses. Pure tests on the provider record; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/api_format.h"
#include "model/provider.h"

namespace quilvane {

inline constexpr std::string_view kChatGptCodexBaseUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kXaiApiBaseUrl = "https://api.x.ai/v1";
inline constexpr std::string_view kXaiApiHost = "api.x.ai";

/// The provider signs in with the user's own ChatGPT login (the official Codex provider).
bool is_codex_official_provider(const Provider& provider);

enum class CodexUpstream { Other = 0, Responses = 1, Anthropic = 2 };
CodexUpstream classify_codex_upstream(const Provider& provider);

/// The format a Codex-family provider is spoken to in: its declared format (meta `apiFormat`, else the
/// settings' `api_format`, else `apiFormat`), else its configuration's `wire_api`, else Chat Completions for
/// a base URL that ends in "/chat/completions"; Responses otherwise, and for any format it cannot take.
ApiFormat codex_provider_api_format(const Provider& provider);
bool codex_provider_uses_chat_completions(const Provider& provider);
bool codex_provider_uses_anthropic_messages(const Provider& provider);
bool is_xai_responses_upstream(const Provider& provider);
/// `path` may carry a query.
bool is_responses_request_for_chat_upstream(const Provider& provider, std::string_view path);
bool is_responses_request_for_anthropic_upstream(const Provider& provider, std::string_view path);

/// The active model provider's `wire_api`, else the top-level one.
std::optional<std::string> codex_config_wire_api(std::string_view config_toml);
/// The `api_backend` of the Grok Build model table that `models.default` names, where it names one.
std::optional<std::string> grok_config_api_backend(std::string_view config_toml);
bool url_ends_with_chat_completions(std::string_view url);

/// The URL parses and its host is one of `domains` or below one, letters compared without case.
bool host_matches_domains(std::string_view url, std::initializer_list<std::string_view> domains);

/// The `base_url` of a Codex `config.toml`: the active provider table's, else the top-level one; for text
/// that does not read as TOML, the first `base_url = "..."` of a line that is no comment.
std::optional<std::string> codex_config_text_base_url(std::string_view config_toml);
/// `experimental_bearer_token` of the active model provider table, else the top-level one.
std::optional<std::string> codex_config_bearer_token(std::string_view config_toml);

}  // namespace quilvane
