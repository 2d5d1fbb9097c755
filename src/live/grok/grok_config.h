// Grok Build's `config.toml`: the provider's whole text travels unchanged between the file and the provider's
// settings; the default model entry is read, checked and edited key by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "live/local_proxy_url.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

Path get_grok_config_path();

/// `{"config": "<the file's text>"}`; `grokbuild.config.missing` when there is no file.
Result<Json> read_grok_live_settings(Files& files);
/// Writes the settings' `config` text as it stands, once it is known to be TOML (blank text passes).
Result<> write_grok_live_config(Files& files, const Json& settings);

/// The full check of a provider's text: the default entry with its model, URL, name, credentials, backend
/// and context window.
Result<> validate_grok_config(std::string_view text);
/// Blank text, or text that is TOML.
Result<> parse_grok_config_toml(std::string_view text);

/// The entry that `models.default` names in `[model]`.
struct GrokDefaultModel {
  std::string key;
  std::string model;
  std::string base_url;  ///< without trailing slashes
  std::string name;
  std::string api_backend;
  std::optional<std::string> api_key;
  std::optional<std::string> env_key;
  std::int64_t context_window = 0;  ///< 0 when the entry names none.
};
std::optional<GrokDefaultModel> parse_grok_model_config(std::string_view text);

std::optional<std::string> extract_grok_base_url(std::string_view text);
/// The base URL and the key: `api_key`, else the variable that `env_key` names.
std::optional<std::pair<std::string, std::string>> extract_grok_api_key(std::string_view text);
std::optional<std::string> extract_grok_inline_api_key(std::string_view text);
bool grok_api_key_is_proxy_placeholder(std::string_view text);
bool grok_base_url_matches(std::string_view text, std::string_view url);

/// Sets one string field of the default entry, keeping the rest of the text as written.
Result<std::string> set_grok_default_model_field(std::string_view text, std::string_view field,
                                                 std::string_view value);
/// Takes `mcp_servers` and `mcp.servers` out of the settings' `config` text; the MCP sync owns those.
Result<> strip_grok_mcp_servers(Json& settings);

}  // namespace quilvane
