// Turns a Codex provider's `config.toml` text into one that Codex accepts and that carries the API key where
// Codex reads it, refuses configurations that cannot work, and writes the result into the live files.
//
// Codex refuses a configuration that redefines a built-in provider id, a provider table that combines `auth`
// with another credential or carries `aws` outside the Bedrock ids, and ignores a top-level
// `experimental_bearer_token`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "formats/toml_document.h"
#include "platform/write_plan.h"

namespace quilvane {

/// What the live write of one provider does.
struct CodexLiveWritePlan {
  std::optional<std::string> config;  ///< Nothing means the empty text.
  bool write_auth = false;            ///< `auth.json` is written with `config.toml`.
  bool remove_auth = false;           ///< `auth.json` is deleted after `config.toml` is written.
};

// The passes that answer an optional text answer nothing when they left the text unchanged.

/// Moves the tables of "openai", "ollama" and "lmstudio" out of `model_providers` to fresh ids.
Result<std::optional<std::string>> relocate_codex_builtin_provider_tables(std::string_view config,
                                                                          bool official, bool has_key);
/// Gives every custom provider table without a name its id as name.
Result<std::optional<std::string>> ensure_codex_provider_names(std::string_view config);
/// Turns a top-level `openai_base_url` into a custom provider table.
Result<std::optional<std::string>> convert_codex_openai_base_url(std::string_view config);
/// "quilvane", else "quilvane-2", "quilvane-3", ... whichever `model_providers` lacks.
std::string unique_codex_provider_id(const toml::Document& document);
/// `requires_openai_auth = true` without `env_key` and without `experimental_bearer_token`.
bool codex_provider_relies_on_login(const toml::Document& document, const toml::KeyPath& table);
bool has_authorization_header(const toml::Document& document, const toml::KeyPath& headers);

/// Puts the key of `auth` (or the text's own token) where the active provider reads it.
Result<std::string> write_codex_bearer_token(const Json& auth, std::string_view config);
Result<std::string> set_codex_requires_openai_auth(std::string_view config, bool value);

/// `preserve_official_auth`: keep the live `auth.json` when switching to a third-party provider.
/// The live `auth.json` is an empty object: no login in it.
bool codex_auth_file_is_empty(Files& files);
/// A provider on Codex's own OpenAI provider (no table of its own chosen) with its key in `auth.json`: its
/// files are written as they stand, `auth.json` with them.
bool codex_keeps_builtin_login(const Json& auth, std::string_view config);

/// A third-party provider without a key of its own that Codex would sign in to with the user's login
/// (`requires_openai_auth`, or its own provider at a top-level `openai_base_url`): the switch refuses it.
bool codex_falls_back_to_login(const Json& auth, std::string_view config);

Result<CodexLiveWritePlan> validate_codex_third_party_config(std::optional<std::string_view> category,
                                                             const Json& auth,
                                                             std::optional<std::string_view> config,
                                                             bool preserve_official_auth);
/// Validates and writes the live files; reads the preserve setting itself.
Result<> write_codex_third_party_live(Files& files, std::optional<std::string_view> category,
                                      const Json& auth, std::optional<std::string_view> config);
/// Deletes a live `auth.json` that holds only an API key when the new provider brings no login of its own.
Result<bool> remove_stale_codex_key_auth(Files& files, const Json& new_auth);

}  // namespace quilvane
