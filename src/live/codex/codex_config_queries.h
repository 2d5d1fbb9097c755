// Small questions asked of a Codex provider's settings (the `auth.json` value and the `config.toml` text),
// and the one-key edits that a takeover makes. Nothing here reads or writes a file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "formats/toml_document.h"
#include "live/local_proxy_url.h"

namespace quilvane {

/// The placeholder key that the proxy writes into live files it has taken over.

/// Not blank, and not one of Codex's built-in provider ids (compared exactly).
bool is_custom_codex_provider_id(std::string_view id);
/// The keys of `model_providers` (at `table`) that are custom ids holding a table, in table order.
std::vector<std::string> collect_custom_codex_provider_keys(const toml::Document& document,
                                                            const toml::KeyPath& table = {"model_providers"});
/// The top-level `model_provider`, trimmed; nothing when missing, not a string or blank.
std::optional<std::string> get_codex_model_provider(const toml::Document& document);

/// Whether Codex uses its own OpenAI provider: `model_provider` is missing, blank or "openai".
bool codex_uses_builtin_openai(const toml::Document& document);
/// Where Codex reads the address: the top-level `openai_base_url` for its own provider, else the active
/// provider table's `base_url`, else the top-level one; as written.
std::optional<std::string> extract_codex_base_url(std::string_view config);
std::optional<std::string> extract_codex_bearer_token(std::string_view config);
std::optional<std::string> extract_codex_auth_api_key(const Json& auth);
std::optional<std::string> extract_codex_api_key(const Json* auth, std::optional<std::string_view> config);
std::optional<std::uint64_t> extract_codex_model_context_window(std::string_view config);

/// An API key, or any other login member that is not empty.
bool codex_auth_has_credentials(const Json& auth);
bool codex_auth_has_non_key_entries(const Json& auth);

/// Whether the URL's host is one of the domains or below one.
bool host_matches_domains(std::string_view url, std::span<const std::string_view> domains);

/// Sets `model`, `base_url` or `wire_api` where the active provider reads it; the error is plain text.
Result<std::string, std::string> set_codex_config_field(std::string_view config, std::string_view field,
                                                        std::string_view value);

/// The members of an OpenAI-login provider table, in order.
JsonObject build_codex_provider_table(std::optional<std::string_view> base_url, bool supports_websockets);
/// Adds a table holding `entries` at `path`: a header table, or inline inside an inline parent.
Result<void, std::string> insert_codex_table(toml::Document& document, const toml::KeyPath& path,
                                             const JsonObject& entries);

/// Drops the proxy's placeholder token from every provider table below `table`.
void strip_codex_bearer_placeholders(toml::Document& document,
                                     const toml::KeyPath& table = {"model_providers"});

/// The text as a document, or "Invalid Codex config.toml: ..." (a blank text is an empty document).
Result<toml::Document> parse_codex_config(std::string_view config);
/// The edited text, read again before it is handed on.
Result<std::string> print_codex_config(const toml::Document& document);

}  // namespace quilvane
