#include "convert/claude_request.h"

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_to_chat_request.h"
#include "convert/anthropic_to_gemini_request.h"
#include "convert/anthropic_to_responses_request.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"

namespace quilvane {
namespace {

std::optional<std::string_view> meta_text(const Provider& provider,
                                          std::optional<std::string> ProviderMeta::* field) {
  if (!provider.meta || !(*provider.meta.*field)) return std::nullopt;
  return *(*provider.meta.*field);
}

bool is_set(JsonView flag) {
  if (const auto text = flag.string()) return is_one_of(to_lower(trim(*text)), {"1", "true"});
  if (const auto boolean = flag.boolean()) return *boolean;
  if (const auto number = flag.i64()) return *number != 0;
  return false;
}

std::optional<std::string> session_from_user_id(std::string_view user_id) {
  const std::size_t at = user_id.find("_session_");
  if (at == std::string_view::npos || at + 9 == user_id.size()) return std::nullopt;
  return std::string(user_id.substr(at + 9));
}

}  // namespace

ApiFormat claude_provider_api_format(const Provider& provider) {
  const auto kind = provider_kind(provider);
  if (kind == ProviderKind::XaiOauth || kind == ProviderKind::CodexOauth) return ApiFormat::OpenAiResponses;
  if (declared_api_format_text(provider)) return declared_api_format(provider).value_or(ApiFormat::Anthropic);
  const JsonView settings(provider.settings_config);
  if (is_set(settings["openrouter_compat_mode"])) return ApiFormat::OpenAiChat;
  return ApiFormat::Anthropic;
}

bool api_format_needs_transform(ApiFormat api_format) { return api_format != ApiFormat::Anthropic; }

bool is_claude_copilot_provider(const Provider& provider) { return is_github_copilot_provider(provider); }

ConvertResult<Json> transform_claude_request(Json body, const Provider& provider, ApiFormat api_format,
                                             std::optional<std::string_view> session_id,
                                             GeminiShadowStore* shadow_store) {
  const bool codex_oauth = is_codex_oauth_provider(provider);
  const bool copilot = is_github_copilot_provider(provider);
  std::optional<std::string> session_key;
  const JsonView metadata = JsonView(body)["metadata"];
  if (copilot) {
    if (const auto user = metadata["user_id"].string()) session_key = session_from_user_id(*user);
    if (!session_key && !metadata["session_id"].text().empty())
      session_key = std::string(metadata["session_id"].text());
  } else if (session_id && !is_blank(*session_id)) {
    session_key = std::string(trim(*session_id));
  }

  std::optional<std::string> cache_key;
  std::string_view source = "none";
  if (const auto explicit_key = meta_text(provider, &ProviderMeta::prompt_cache_key)) {
    cache_key = std::string(*explicit_key);
    source = "explicit";
  } else if (session_key) {
    cache_key = std::move(session_key);
    source = "session";
  }

  if (api_format == ApiFormat::OpenAiChat) return Json(anthropic_to_chat_request(std::move(body), provider));
  if (api_format == ApiFormat::GeminiNative) {
    return Json(TRY(anthropic_to_gemini_request(std::move(body), {shadow_store, provider.id, session_id})));
  }
  if (api_format != ApiFormat::OpenAiResponses) return body;

  log::debug("[Cache] OpenAI Responses prompt_cache_key source={}, provider={}, codex_oauth={}, has_key={}",
             source, provider.id, codex_oauth, cache_key.has_value());
  const bool fast_mode = provider.meta && provider.meta->codex_fast_mode == true;
  JsonObject converted =
      TRY(anthropic_to_responses_request(std::move(body), {cache_key, codex_oauth, fast_mode}));
  if (is_xai_oauth_provider(provider)) {
    Json& include = converted["include"];
    if (!include.is_array()) include = JsonArray();
    JsonArray& list = include.as_array();
    if (std::ranges::none_of(
            list, [](const Json& item) { return JsonView(item) == "reasoning.encrypted_content"; })) {
      list.emplace_back("reasoning.encrypted_content");
    }
  }
  return Json(std::move(converted));
}

bool converts_claude_request_from_index(ApiFormat api_format) { return api_format != ApiFormat::Anthropic; }

ConvertResult<bool> append_claude_request_from_index(std::string& out, const JsonIndex& index,
                                                     std::optional<std::string_view> model,
                                                     const Provider& provider, ApiFormat api_format,
                                                     std::optional<std::string_view> session_id,
                                                     GeminiShadowStore* shadow_store) {
  const std::uint32_t messages = index.find(JsonIndex::kRoot, "messages");
  if (api_format == ApiFormat::OpenAiChat) {
    append_chat_request_from_index(out, index, model, provider);
    return index.is_true(index.find(JsonIndex::kRoot, "stream"));
  }
  if (api_format != ApiFormat::OpenAiResponses && api_format != ApiFormat::GeminiNative)
    return fail_transform("no conversion from the index to {}", api_format_id(api_format));
  const bool gemini = api_format == ApiFormat::GeminiNative;
  // The member the messages become is written from the index; every other member, read alone, goes through
  // the tree's converter, with (for Gemini, whose system text they add to) the system messages alone.
  const bool spliced = index.kind_is(messages, JsonIndexKind::Array);
  const std::string_view written = gemini ? "contents" : "input";
  Json rest = JsonObject();
  index.for_each_child(JsonIndex::kRoot, [&](std::uint32_t child) {
    const std::string_view key = index.key(child);
    if (!spliced || key != "messages") rest.as_object()[key] = index.value(child);
  });
  if (spliced && gemini) {
    JsonArray system;
    index.for_each_child(messages, [&](std::uint32_t item) {
      if (index.string(index.find(item, "role")) == "system") system.push_back(index.value(item));
    });
    rest.as_object()["messages"] = std::move(system);
  }
  if (model) rest.as_object()["model"] = *model;
  const Json converted =
      TRY(transform_claude_request(std::move(rest), provider, api_format, session_id, shadow_store));
  std::vector<const JsonMember*> members;
  for (const JsonMember& member : converted.as_object())
    if (!member.key().starts_with('_') && member.key() != written) members.push_back(&member);
  std::ranges::sort(members, {}, [](const JsonMember* member) { return member->key(); });
  bool first = true;
  const auto key = [&](std::string_view name) {
    if (!std::exchange(first, false)) out += ',';
    append_json_string(out, name);
    out += ':';
  };
  const auto splice = [&]() -> ConvertResult<> {
    key(written);
    if (!gemini) {
      append_responses_input_from_index(out, index, messages);
      return {};
    }
    return append_gemini_contents_from_index(out, index, messages, model,
                                             {shadow_store, provider.id, session_id});
  };
  // The members in the writer's order, the one written from the index in its place among them.
  bool pending = spliced;
  out += '{';
  for (const JsonMember* member : members) {
    if (pending && member->key() > written) {
      TRY(splice());
      pending = false;
    }
    key(member->key());
    append_public_canonical_json(out, member->value());
  }
  if (pending) TRY(splice());
  out += '}';
  return JsonView(converted)["stream"].is_true();
}

bool fix_thinking_for_deepseek_anthropic(Json& body, const Provider& provider, ApiFormat api_format) {
  if (api_format != ApiFormat::Anthropic) return false;
  const std::string_view base_url = claude_base_url(provider);
  const bool vendor =
      is_deepseek_or_mimo_text(JsonView(body)["model"].text()) || is_deepseek_or_mimo_text(base_url);
  bool changed = false;
  if (JsonArray* messages = vendor ? find_array(body, "messages") : nullptr) {
    for (Json& message : *messages) {
      JsonArray* content =
          JsonView(message)["role"] == "assistant" ? find_array(message, "content") : nullptr;
      if (!content ||
          std::ranges::none_of(*content, [](const Json& b) { return JsonView(b)["type"] == "tool_use"; })) {
        continue;
      }
      bool has_thinking = false;
      for (Json& block : *content) {
        const JsonView type = JsonView(block)["type"];
        if (type == "redacted_thinking") {
          block = JsonObject{{"type", "thinking"}, {"thinking", "[redacted thinking]"}};
          has_thinking = changed = true;
        } else if (type == "thinking") {
          has_thinking = true;
          JsonObject& object = block.as_object();
          if (remove_member(object, "signature")) changed = true;
          if (is_blank(JsonView(object.if_contains("thinking")).text())) {
            object["thinking"] = "tool call";
            changed = true;
          }
        }
      }
      if (!has_thinking) {
        content->insert(content->begin(), JsonObject{{"type", "thinking"}, {"thinking", "tool call"}});
        changed = true;
      }
    }
  }

  if (trim_end(base_url, "/") == kDeepSeekAnthropicEndpoint &&
      JsonView(body)["thinking"]["type"] == "disabled") {
    if (JsonObject* config = find_object(body, "output_config")) {
      if (remove_member(*config, "effort")) changed = true;
      if (config->empty()) remove_member(body, "output_config");
    }
    if (remove_member(body, "reasoning_effort")) changed = true;
  }
  return changed;
}

std::optional<GoogleOAuthCredentials> parse_google_oauth_credentials(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  // Google's OAuth access tokens begin "ya29.".
  if (trimmed.starts_with("ya29.")) return GoogleOAuthCredentials{std::string(trimmed), {}, {}, {}};
  if (!trimmed.starts_with('{')) return std::nullopt;
  const auto parsed = parse_json(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonView object(*parsed);
  GoogleOAuthCredentials credentials{
      std::string(object["access_token"].text()), owned(object["refresh_token"].string()),
      owned(object["client_id"].string()), owned(object["client_secret"].string())};
  if (credentials.access_token.empty() && !credentials.refresh_token) return std::nullopt;
  return credentials;
}

Result<std::string, std::string> auth_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte == 127)) {
      return fail(std::string("invalid auth header value: failed to parse header value"));
    }
  }
  return std::string(text);
}

std::optional<JsonObject> data_url_image_to_inline_data(JsonView media) {
  const auto url = media["image_url"]["url"].string();
  if (!url || is_blank(*url) || !starts_with_ignore_case(*url, "data:")) return std::nullopt;
  const auto parts = split_once(url->substr(5), ",");
  if (!parts || parts->second.empty()) return std::nullopt;
  const auto [header, data] = *parts;
  if (ascii_lower(header).find(";base64") == std::string::npos) return std::nullopt;
  return JsonObject{
      {"inlineData", JsonObject{{"mimeType", header.substr(0, header.find(';'))}, {"data", data}}}};
}

std::string gemini_parts_visible_text(const JsonArray& parts) {
  std::string text;
  for (const Json& part : parts) {
    const JsonView view(part);
    if (view.is_object() && view["text"].is_string() && !view["thought"].is_true())
      text += view["text"].text();
  }
  return text;
}

}  // namespace quilvane
