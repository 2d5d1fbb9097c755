// Questions many parts of the program ask of a provider: where its key is read from, the format it declares,
// whether it signs in through a managed account, and the User-Agent it asks for. None of them fails or
// changes the provider.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "model/api_format.h"
#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// The `env` members a Claude provider's key is read from, the first that holds one: the key the proxy sends
/// and the form shows.
inline constexpr std::array<std::string_view, 5> kClaudeKeyNames = {
    "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"};
/// The `env` members a Gemini CLI provider's key is read from: Gemini CLI signed in with a Gemini API key
/// reads this one alone (`GOOGLE_API_KEY` is its Vertex AI key), and so do the proxy and the form.
inline constexpr std::array<std::string_view, 1> kGeminiKeyNames = {"GEMINI_API_KEY"};

/// One place a provider's settings may hold a field: the member `name` of the object `holder` (empty: the
/// top of the settings).
struct SettingsPlace {
  std::string_view holder;
  std::string_view name;
};
/// Where a Claude provider keeps its address and its key, in the order they are read: the places every
/// reader (the form, the checks, the proxy) takes them from.
inline constexpr std::array<SettingsPlace, 4> kClaudeUrlPlaces = {
    {{"env", "ANTHROPIC_BASE_URL"}, {"", "base_url"}, {"", "baseURL"}, {"", "apiEndpoint"}}};
inline constexpr std::array<SettingsPlace, 7> kClaudeKeyPlaces = {{{"env", kClaudeKeyNames[0]},
                                                                   {"env", kClaudeKeyNames[1]},
                                                                   {"env", kClaudeKeyNames[2]},
                                                                   {"env", kClaudeKeyNames[3]},
                                                                   {"env", kClaudeKeyNames[4]},
                                                                   {"", "apiKey"},
                                                                   {"", "api_key"}}};
/// Likewise a Gemini CLI provider's.
inline constexpr std::array<SettingsPlace, 3> kGeminiUrlPlaces = {
    {{"env", "GOOGLE_GEMINI_BASE_URL"}, {"", "base_url"}, {"", "baseURL"}}};
inline constexpr std::array<SettingsPlace, 3> kGeminiKeyPlaces = {
    {{"env", kGeminiKeyNames[0]}, {"", "apiKey"}, {"", "api_key"}}};

/// The first of `places` that holds a text that is not blank, else the first that holds a text at all, with
/// that text as it stands.
struct PlacedText {
  SettingsPlace place;
  std::string_view text;
};
std::optional<PlacedText> placed_text(const Json& settings, std::span<const SettingsPlace> places);
std::optional<SettingsPlace> place_in_use(const Json& settings, std::span<const SettingsPlace> places);
/// The text at the place in use, as it stands; empty when none holds one.
std::string_view text_in_use(const Json& settings, std::span<const SettingsPlace> places);
/// A Claude provider's address as every reader takes it, as it stands.
std::string_view claude_base_url(const Provider& provider);

/// Where a provider declares the format it speaks, read in one place for every reader: its `meta.apiFormat`,
/// else its settings' `api_format`, else their `apiFormat`; the first that holds a non-blank text, trimmed.
std::optional<std::string_view> declared_api_format_text(const Provider& provider);
/// That declaration as a format (a stored id or a name people write for one); nothing when none is declared
/// or the text names no format.
std::optional<ApiFormat> declared_api_format(const Provider& provider);

/// The first key of `keys` whose value in the `env` object is a non-empty string, unchanged; else empty.
std::string first_nonempty_env_value(const Json* env, std::span<const std::string_view> keys);

bool is_xai_oauth_provider(const Provider& provider);
bool is_codex_oauth_provider(const Provider& provider);
/// By its type, or by a Claude base URL whose host is the Copilot API domain or below it.
bool is_github_copilot_provider(const Provider& provider);
/// Whether the Claude base URL contains `text` anywhere.
bool claude_base_url_contains(const Provider& provider, std::string_view text);
bool uses_anthropic_api_key_field(const Provider& provider);
/// Copilot, ChatGPT or xAI accounts, or the ChatGPT Codex backend.
bool is_managed_account_provider(const Provider& provider);
/// Those, or a provider bound to a signed-in account of any service (`authBinding`), whose key is the
/// account's token rather than one of the provider's own.
bool is_account_bound(const Provider& provider);

struct CustomUserAgent {
  enum class Kind { None, Header, Invalid };
  Kind kind = Kind::None;
  std::string value;  ///< The trimmed text, for `Header`.
};

/// Callers treat `Invalid` like `None`.
CustomUserAgent parse_custom_user_agent(std::optional<std::string_view> text);

}  // namespace quilvane
