// What a Claude client's request needs on its way to a provider: the provider's wire format, its API key,
// the conversion into that format, and the fix-ups for Anthropic-compatible endpoints that want thinking
// blocks on tool turns. Also the reader of Google's OAuth credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index.h"
#include "convert/gemini_shadow.h"
#include "convert/transform_error.h"
#include "model/api_format.h"
#include "model/provider.h"

namespace quilvane {

/// The format the provider is spoken to in: its stored format (an unknown one is Anthropic), else
/// OpenAI Chat for an OpenRouter compatibility flag, else Anthropic; a ChatGPT or xAI login speaks Responses.
ApiFormat claude_provider_api_format(const Provider& provider);
bool api_format_needs_transform(ApiFormat api_format);
/// Copilot by its type, or by a Claude base URL on the Copilot API host (never a URL that merely mentions
/// it).
bool is_claude_copilot_provider(const Provider& provider);

/// The body for the provider's format: unchanged for Anthropic, else converted.
ConvertResult<Json> transform_claude_request(Json body, const Provider& provider, ApiFormat api_format,
                                             std::optional<std::string_view> session_id = std::nullopt,
                                             GeminiShadowStore* shadow_store = nullptr);

/// Whether `append_claude_request_from_index` writes the format: each one a Claude request is converted to.
bool converts_claude_request_from_index(ApiFormat api_format);
/// The text `write_upstream_body` makes of `transform_claude_request`'s body for the request read as
/// `index`, written with no tree of the whole: to Chat member by member; to Responses and Gemini the members
/// the messages become written from the index, the others read alone and converted by the tree's converter.
/// `model` is the request's model as the provider spells it, none where it names none as a string. Gives
/// whether the body written asks for a stream.
ConvertResult<bool> append_claude_request_from_index(
    std::string& out, const JsonIndex& index, std::optional<std::string_view> model, const Provider& provider,
    ApiFormat api_format, std::optional<std::string_view> session_id = std::nullopt,
    GeminiShadowStore* shadow_store = nullptr);

/// For DeepSeek and MiMo Anthropic endpoints: every tool-calling assistant turn gets a thinking block without
/// signature; DeepSeek's own endpoint loses the effort of a request whose thinking is off. Whether it
/// changed the body.
bool fix_thinking_for_deepseek_anthropic(Json& body, const Provider& provider, ApiFormat api_format);

struct GoogleOAuthCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};
/// A bare access token, or a JSON object with the tokens; none for anything else.
std::optional<GoogleOAuthCredentials> parse_google_oauth_credentials(std::string_view text);

/// The credential as an HTTP header value; no line breaks or other control characters but tabs. The error
/// is the cause of an authentication failure.
Result<std::string, std::string> auth_header_value(std::string_view text);

/// Where an adapter converts nothing.
inline ConvertResult<Json> pass_through_body(Json body) { return body; }

/// A base64 data URL image ({"image_url":{"url":...}}) as Gemini inline data, its media type as written.
std::optional<JsonObject> data_url_image_to_inline_data(JsonView media);

/// The visible text of Gemini parts: every text that is no thought, joined.
std::string gemini_parts_visible_text(const JsonArray& parts);

/// Anthropic's own endpoint on DeepSeek's site.
inline constexpr std::string_view kDeepSeekAnthropicEndpoint = "https://api.deepseek.com/anthropic";

}  // namespace quilvane
