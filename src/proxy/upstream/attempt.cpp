// An attempt is a plan and a few steps: who the provider is, the model, the wire format, the URL, the body,
// the credentials, the headers; the send and the check of the answer's start are `attempt_send.cpp`.
//
// Where the attempt changes no more of a Claude request than the index can (`write_from_index`), the upstream
// body is written from the client's index: each span copied as it came, in the canonical form the tree's
// writer gives (keys in byte order, a repeated key's last value, private members left out), with the mapped
// model's span replaced and what the bedrock optimisers change put in as edits (`bedrock_optimizer_edits`);
// the spans of 256 bytes or more stay where they lie in the client's text (`JsonPieces`), and the raw client
// sends them with the head in one gathering write. A Claude request to a provider of another format under
// the same conditions is converted from the index (`append_claude_request_from_index`), to the very bytes
// the tree's converter would send. Otherwise the body is written from the tree (`write_upstream_body`), and
// the tree is freed once its text is written, on the I/O thread that made it. The first attempt takes the
// parsed tree (or the index) itself; a repair or the next provider parses the client's text again.
#include "proxy/upstream/attempt.h"

#include "base/json_index.h"
#include "base/json_lone_surrogates.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"
#include "convert/anthropic_to_chat_request.h"
#include "convert/claude_request.h"
#include "convert/codex_provider_kind.h"
#include "convert/codex_request_shaping.h"
#include "convert/responses_to_anthropic_request.h"
#include "convert/responses_to_chat_request.h"
#include "convert/xai_responses.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "proxy/format_plan.h"
#include "proxy/handlers/request_context.h"
#include "proxy/optimizers/bedrock_optimizers.h"
#include "proxy/optimizers/copilot_optimizer.h"
#include "proxy/optimizers/media_fallback.h"
#include "proxy/server/request_guard.h"
#include "proxy/upstream/attempt_send.h"
#include "proxy/upstream/endpoint.h"
#include "proxy/upstream/headers.h"
#include "proxy/upstream/managed_accounts.h"
#include "proxy/upstream/model_mapper.h"
#include "proxy/upstream/prepared_upstream.h"
#include "proxy/upstream/response_checks.h"
#include "proxy/upstream/trace_logs.h"
#include "proxy/vendors/chatgpt.h"
#include "proxy/vendors/copilot.h"
#include "proxy/vendors/moonshot.h"
#include "proxy/vendors/xai.h"
#include "tools/grok/live_model.h"

namespace quilvane::proxy {
namespace {

using Kind = ProxyError::Kind;
using std::chrono::seconds;

CodexProviderFacts facts_of(const Provider& provider) {
  CodexProviderFacts facts;
  facts.name = provider.name;
  facts.settings = provider.settings_config;
  if (provider.meta) {
    if (const auto& reasoning = provider.meta->codex_chat_reasoning)
      facts.configured_reasoning = ChatReasoningProfile{*reasoning};
    facts.prompt_cache_routing = provider.meta->prompt_cache_routing;
  }
  if (const auto config = JsonView(provider.settings_config)["config"].string())
    facts.default_entry_model = tools::grok::config_default_model(*config);
  return facts;
}

ProxyError from_transform(const TransformError& error) {
  return error.invalid_request ? ProxyError::invalid_request(error.message)
                               : ProxyError::transform(error.message);
}

void sanitize_media(const RequestForwarder& options, Json& body, const Provider& provider) {
  if (!options.rectifier.enabled || !options.rectifier.request_media_fallback) return;
  const auto model = std::string(JsonView(body)["model"].text());
  if (const auto replaced = sanitize_media_for_text_only_model(body, provider.settings_config,
                                                               options.rectifier.request_media_heuristic);
      replaced > 0)
    log::info("[Media] Replaced {} image block(s) with {} for text-only provider={}, model={}", replaced,
              kUnsupportedImage, provider.id, model);
}

}  // namespace

bool responses_request_path(std::string_view path) {
  const auto bare = split_path_query(path).first;
  return is_one_of(bare, {"/responses", "/v1/responses", "/responses/compact", "/v1/responses/compact"});
}

namespace {

/// The credentials the attempt sends, and the secrets that must never reach a log.
struct AttemptCredentials {
  HeaderList headers;
  std::vector<std::string> secrets;
  std::optional<std::string> chatgpt_account_id;
  bool wants_session_headers = false;
};

/// What the provider's record says of its target: kept for the record where the server keeps such values
/// and the record's target lasts, else read for this attempt alone.
std::shared_ptr<const PreparedUpstream> upstream_of(const AttemptInput& in) {
  PreparedUpstreams* kept = in.options.services.prepared.get();
  if (kept && in.record)
    if (auto found = kept->find(in.app, *in.record)) return found;
  auto prepared = std::make_shared<const PreparedUpstream>(prepare_upstream(in.app, in.provider, in.adapter));
  if (kept && in.record && prepared->lasting) kept->keep(in.app, *in.record, prepared);
  return prepared;
}

/// Where the request goes, as the log may show it: only the origin, or without any of the secrets.
std::string logged_target(const AttemptPlan& plan, std::span<const std::string> secrets) {
  if (plan.target)
    return secrets.empty() ? format_url_target_for_log(*plan.target)
                           : redact_url_for_log(*plan.target, secrets);
  return secrets.empty() ? format_url_target_for_log(plan.url) : redact_url_for_log(plan.url, secrets);
}

/// `plan.url` parsed: the parse kept for the record while the address stays the same.
void parse_target(const AttemptInput& in, AttemptPlan& plan) {
  const PreparedUpstream& upstream = *plan.upstream;
  if (upstream.lasting && upstream.url == plan.url) {
    plan.target = upstream.parsed_url;
    return;
  }
  if (auto parsed = Url::parse(plan.url); parsed && !parsed->host.empty() && plan.url.contains("://"))
    plan.target = std::move(*parsed);
  PreparedUpstreams* kept = in.options.services.prepared.get();
  if (!kept || !in.record || !upstream.lasting) return;
  auto with_url = std::make_shared<PreparedUpstream>(upstream);
  with_url->url = plan.url;
  with_url->parsed_url = plan.target;
  with_url->logged_url = logged_target(plan, with_url->secrets);
  kept->keep(in.app, *in.record, with_url);
  plan.upstream = std::move(with_url);
}

/// The base URL and who the provider is.
Result<AttemptPlan, ProxyError> plan_attempt(const AttemptInput& in) {
  const Provider& provider = in.provider;
  AttemptPlan plan;
  plan.upstream = upstream_of(in);
  plan.base_url = TRY(target_base_url(plan.upstream->target, in.adapter));
  plan.formats = plan_formats(in.client, provider, in.path, plan.base_url);
  plan.is_full_url = provider.meta && provider.meta->is_full_url.value_or(false) &&
                     !is_codex_oauth_provider(provider) && !is_xai_oauth_provider(provider);
  plan.is_copilot = plan.formats.vendor == Vendor::GithubCopilot;
  plan.codex_official = in.app == AppType::Codex && is_codex_official_provider(provider);
  plan.claude_code_impersonation = plan.formats.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic) &&
                                   provider.meta && provider.meta->impersonate_claude_code.value_or(false);
  return plan;
}

/// The model the provider serves, in its own spelling.
Task<Result<void, ProxyError>> map_model(const AttemptInput& in, const AttemptPlan& plan, Json& body) {
  if (in.app == AppType::ClaudeDesktop) {
    auto routed = route_claude_desktop_request(std::move(body), in.provider);
    if (!routed) co_return fail(ProxyError::invalid_request(routed.error().text()));
    replace_value(body, std::move(*routed));
  } else {
    map_request_model(body, in.provider);
  }
  if (in.app == AppType::GrokBuild) codex_model_catalog_lookup(facts_of(in.provider), body);
  if (plan.is_copilot) {
    co_await use_copilot_model_names(body, in.provider, in.options.services.accounts.get());
    strip_body_model_1m_suffix(body);
  } else if (!plan.formats.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic)) {
    strip_body_model_1m_suffix(body);
  }
  co_return Result<void, ProxyError>{};
}

/// The API base and, for a Claude request, the wire format and what that format needs of the body.
Task<void> choose_wire_format(const AttemptInput& in, AttemptPlan& plan, Json& body) {
  ManagedAccounts* accounts = in.options.services.accounts.get();
  if (plan.is_copilot && !plan.is_full_url) {
    if (auto base = co_await copilot_api_base(in.provider, accounts, plan.base_url)) plan.base_url = *base;
  }
  if (plan.formats.client != ApiFormat::Anthropic) co_return;
  if (plan.is_copilot)
    plan.formats = with_upstream(plan.formats, co_await copilot_wire_format(body, in.provider, accounts));
  fix_thinking_for_deepseek_anthropic(body, in.provider, plan.formats.upstream);
  sanitize_media(in.options, body, in.provider);
}

/// The endpoint and the URL the request goes to.
Result<void, ProxyError> plan_url(const AttemptInput& in, AttemptPlan& plan, const Json& body) {
  const FormatPlan& formats = plan.formats;
  const bool responses_to_chat = formats.is(ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat);
  const bool responses_to_anthropic = formats.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic);
  if (responses_to_chat) {
    plan.endpoint = chat_completions_endpoint(in.path);
  } else if (responses_to_anthropic) {
    plan.endpoint = messages_endpoint(in.path);
  } else if (formats.client == ApiFormat::Anthropic && formats.converts()) {
    plan.endpoint = TRY(map_upstream_endpoint(in.path, formats.upstream, plan.is_copilot, body));
  } else {
    plan.endpoint = passthrough_endpoint(in.path);
  }
  const std::string& base_url = plan.base_url;
  const bool base_is_chat = responses_to_chat && base_url_has_suffix(base_url, "/chat/completions");
  const bool base_is_messages = responses_to_anthropic && base_url_has_suffix(base_url, "/v1/messages");
  const auto kind = in.app == AppType::Codex ? codex_special_endpoint_of(plan.endpoint.path) : std::nullopt;
  if (formats.is(ApiFormat::Anthropic, ApiFormat::GeminiNative)) {
    plan.url = build_gemini_url(base_url, plan.endpoint.path, plan.is_full_url);
  } else if (plan.is_full_url && kind) {
    plan.url = TRY(build_codex_full_url(base_url, plan.endpoint.query, *kind));
  } else if (plan.is_full_url || base_is_chat || base_is_messages) {
    plan.url = append_client_query(base_url, plan.endpoint.query);
  } else {
    plan.url = in.adapter.join_url(base_url, plan.endpoint.path);
  }
  parse_target(in, plan);
  return {};
}

/// Whether the request comes from a client of the Codex family (its Responses or its Chat routes).
bool codex_family(const FormatPlan& formats) {
  return formats.client == ApiFormat::OpenAiResponses || formats.client == ApiFormat::OpenAiChat;
}

/// What the request converters are given beside the body.
RequestConversion conversion_input(const AttemptInput& in) {
  const auto& options = in.options;
  RequestConversion input{in.provider};
  if (options.session_client_provided && options.session_id) input.session_id = *options.session_id;
  input.shadow_store = options.services.gemini_shadow.get();
  input.anthropic_max_tokens = kDefaultAnthropicMaxTokens;
  return input;
}

/// A Codex Responses request made into a Chat Completions one.
Result<void, ProxyError> convert_responses_to_chat(const AttemptInput& in, const FormatConversion& row,
                                                   Json& body) {
  const auto& options = in.options;
  const auto facts = facts_of(in.provider);
  const auto cache_key = owned(JsonView(body)["prompt_cache_key"].string());
  if (options.services.codex_history) {
    const std::scoped_lock lock(options.services.codex_history->mutex);
    if (auto restored = options.services.codex_history->history.restore_input(body); restored > 0)
      log::debug("[Codex] Restored or enriched {} cached function call item(s) for Chat upstream", restored);
  }
  codex_model_catalog_lookup(facts, body);
  const auto profile = codex_chat_reasoning_profile(facts, body);
  RequestConversion input = conversion_input(in);
  input.chat_reasoning = profile ? &*profile : nullptr;
  auto converted = row.request(std::move(body), input);
  if (!converted) return fail(from_transform(converted.error()));
  replace_value(body, std::move(*converted));
  const std::optional<std::string_view> fallback = options.session_client_provided && options.session_id
                                                       ? std::optional<std::string_view>(*options.session_id)
                                                       : std::nullopt;
  codex_prompt_cache_key_mode(
      facts, body, cache_key ? std::optional<std::string_view>(*cache_key) : std::nullopt, fallback);
  return {};
}

/// A Codex Responses request made into an Anthropic Messages one.
Result<void, ProxyError> convert_responses_to_anthropic(const AttemptInput& in, const FormatConversion& row,
                                                        AttemptPlan& plan, Json& body) {
  const Provider& provider = in.provider;
  codex_model_catalog_lookup(facts_of(provider), body);
  if (provider.meta && provider.meta->max_output_tokens && *provider.meta->max_output_tokens != 0)
    if (auto* object = body.if_object()) (*object)["max_output_tokens"] = *provider.meta->max_output_tokens;
  auto converted = row.request(std::move(body), conversion_input(in));
  if (!converted) return fail(from_transform(converted.error()));
  replace_value(body, std::move(*converted));
  plan.one_m_context = strip_body_model_1m_suffix(body);
  if (plan.claude_code_impersonation) impersonate_claude_code(body);
  inject_cache_breakpoints(body, OptimizerConfig{true, false, in.options.optimizer.cache_injection});
  return {};
}

/// A Responses request that continues an earlier response by its id alone: a Chat or Anthropic provider keeps
/// no earlier turn, and the proxy keeps only the tool calls of what it answered, so that the provider would
/// answer half a conversation. Refused, naming the field.
Result<void, ProxyError> refuse_previous_response(const FormatPlan& formats, JsonView body) {
  const auto previous = body["previous_response_id"].string();
  if (!previous || is_blank(*previous)) return {};
  return fail(ProxyError::invalid_request(
      fmt::format("previous_response_id is not supported for a provider that speaks {}: the proxy keeps no "
                  "earlier turn of "
                  "the conversation to rebuild it from; send the whole conversation in input",
                  api_format_display_name(formats.upstream))));
}

/// The body in the provider's format, with the vendor's own rules applied.
Result<void, ProxyError> convert_body(const AttemptInput& in, AttemptPlan& plan, Json& body) {
  const Provider& provider = in.provider;
  const FormatPlan& formats = plan.formats;
  if (const FormatConversion* row = formats.conversion) {
    if (formats.client == ApiFormat::OpenAiResponses) TRY(refuse_previous_response(formats, JsonView(body)));
    if (formats.is(ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat)) {
      TRY(convert_responses_to_chat(in, *row, body));
      shape_moonshot_chat_request(body, plan.base_url, provider.id);
    } else if (formats.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic)) {
      TRY(convert_responses_to_anthropic(in, *row, plan, body));
    } else {
      auto converted = row->request(std::move(body), conversion_input(in));
      if (!converted) return fail(from_transform(converted.error()));
      replace_value(body, std::move(*converted));
    }
  } else if (codex_family(formats) &&
             (formats.vendor == Vendor::XaiAccount || formats.vendor == Vendor::XaiApi)) {
    TRY(shape_xai_responses_request(body, provider, facts_of(provider)));
  }
  if (codex_family(formats)) sanitize_media(in.options, body, provider);
  return {};
}

/// A Gemini request names its model in the path alone.
std::optional<std::string> gemini_path_model(const AttemptPlan& plan) {
  std::string named = model_from_gemini_path(plan.endpoint.path);
  return named != "unknown" ? std::optional<std::string>(std::move(named)) : std::nullopt;
}

/// The last changes to the body: the provider's own overrides. Its private members stay in the tree and are
/// left out when its text is written.
void finish_body(const AttemptInput& in, AttemptPlan& plan, Json& body) {
  const Provider& provider = in.provider;
  if (!plan.is_copilot && provider.meta && provider.meta->local_proxy_request_overrides)
    apply_body_override(body, provider.meta->local_proxy_request_overrides->body);
  plan.final_model = owned(JsonView(body)["model"].string());
  if (!plan.final_model && plan.formats.upstream == ApiFormat::GeminiNative)
    plan.final_model = gemini_path_model(plan);
  log_cache_trace(
      {app_id(in.app), provider.id, split_path_query(plan.endpoint.path).first,
       plan.formats.client == ApiFormat::Anthropic ? api_format_id(plan.formats.upstream) : "native",
       in.options.session_client_provided, body});
  plan.is_streaming = is_streaming_request(plan.endpoint.path, body, in.headers);
  plan.force_identity = plan.formats.converts() || plan.is_streaming;
}

/// The provider's credentials, an account's token in place of its placeholder.
Task<Result<AttemptCredentials, ProxyError>> resolve_credentials(const AttemptInput& in,
                                                                 const AttemptPlan& plan) {
  ManagedAccounts* accounts = in.options.services.accounts.get();
  AttemptCredentials out;
  const PreparedUpstream& upstream = *plan.upstream;
  if (upstream.auth_headers) {
    out.headers = *upstream.auth_headers;
    out.secrets = upstream.secrets;
    if (plan.classification)
      adjust_copilot_credential_headers(out.headers, *plan.classification, in.options.copilot);
    co_return out;
  }
  std::optional<UpstreamCredentials> credentials = upstream.target.credentials;
  if (!credentials && !upstream.target.unread_variable.empty()) {
    if (auto sent = key_the_client_sent(in.headers))
      credentials = credentials_with_key(in.app, in.provider, std::move(*sent));
  }
  if (!credentials) co_return out;
  switch (credentials->strategy) {
    case CredentialStrategy::CopilotToken:
      credentials->api_key = CO_TRY(co_await copilot_api_token(in.provider, accounts));
      credentials->access_token.reset();
      break;
    case CredentialStrategy::CodexAccount: {
      auto account = CO_TRY(co_await chatgpt_credentials(in.provider, accounts));
      credentials->api_key = std::move(account.access_token);
      out.chatgpt_account_id = std::move(account.account_id);
      out.wants_session_headers = true;
      break;
    }
    case CredentialStrategy::XaiAccount:
      credentials->api_key = CO_TRY(co_await xai_api_token(in.provider, accounts));
      credentials->access_token.reset();
      break;
    default: break;
  }
  if (!credentials->api_key.empty()) out.secrets.push_back(credentials->api_key);
  if (credentials->access_token && !credentials->access_token->empty() &&
      *credentials->access_token != credentials->api_key)
    out.secrets.push_back(*credentials->access_token);
  out.headers = CO_TRY(in.adapter.auth_headers(*credentials));
  if (plan.classification)
    adjust_copilot_credential_headers(out.headers, *plan.classification, in.options.copilot);
  co_return out;
}

/// The upstream request's headers, after the credentials and the provider's own overrides.
Result<net::HttpHeaders, ProxyError> build_headers(const AttemptInput& in, const AttemptPlan& plan,
                                                   AttemptCredentials& credentials) {
  const auto& options = in.options;
  HeaderList sessions;
  if (credentials.wants_session_headers && options.session_client_provided && options.session_id)
    sessions = session_headers(*options.session_id);
  const FormatPlan& formats = plan.formats;
  const HeaderFlags flags{
      plan.is_copilot,
      plan.codex_official,
      formats.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic),
      plan.claude_code_impersonation,
      plan.one_m_context,
      plan.force_identity,
      formats.client == ApiFormat::Anthropic ? std::optional<ApiFormat>(formats.upstream) : std::nullopt};
  auto headers = assemble_upstream_headers(
      HeaderInputs{in.headers, credentials.headers, flags,
                   plan.target ? std::optional<std::string>(plan.target->authority()) : std::nullopt,
                   user_agent_override(in.provider, flags), computed_anthropic_beta(in.headers, flags),
                   std::move(sessions)});
  if (!net::find_header(headers, "content-type")) headers.push_back({"content-type", "application/json"});
  if (in.provider.meta) apply_header_overrides(headers, in.provider, plan.is_copilot);
  if (credentials.chatgpt_account_id)
    set_header(headers, "chatgpt-account-id", *credentials.chatgpt_account_id);
  // The proxy names itself, so that a provider at its own address is refused at once, not called again.
  set_header(headers, kHopHeader, hop_header_value(net::find_header(in.headers, kHopHeader).value_or("")));
  TRY(check_managed_placeholder(plan.url, headers));
  return headers;
}

/// Whether the request is one whose Anthropic body has its thinking blocks fixed before sending, as
/// `fix_thinking_for_deepseek_anthropic` tells it: by its model, or by its provider's address.
bool thinking_fixed_for(std::string_view model, const PreparedUpstream& upstream) {
  return upstream.thinking_fixed_address || is_deepseek_or_mimo_text(model);
}

/// What the endpoint and the stream are told from a body: its model and whether it asks for a stream.
Json endpoint_facts(const std::optional<std::string>& model, bool stream) {
  JsonObject facts;
  if (model) facts["model"] = *model;
  if (stream) facts["stream"] = true;
  return facts;
}

/// The upstream body written from the client's index, where the attempt's steps change no more of it than
/// the index can: a Claude request to a provider with no overrides of the body and no images to take out,
/// in its own format with no thinking fix (the rest copied as it came, in the writer's canonical form, its
/// long spans left where they lie in the client's text) or converted to another format. Nothing where a step
/// needs the tree.
std::optional<JsonPieces> write_from_index(const AttemptInput& in, AttemptPlan& plan) {
  const JsonIndex& index = *in.index;
  const Provider& provider = in.provider;
  const FormatPlan& formats = plan.formats;
  if (plan.is_copilot || formats.client != ApiFormat::Anthropic || !index.is_object(JsonIndex::kRoot))
    return std::nullopt;
  if (formats.conversion ? !converts_claude_request_from_index(formats.upstream)
                         : formats.upstream != ApiFormat::Anthropic)
    return std::nullopt;
  // What the tree's writer logs of the body at this level (the private members, its digest) needs the tree.
  if (log::enabled(log::Level::Debug)) return std::nullopt;
  if (provider.meta && provider.meta->local_proxy_request_overrides &&
      provider.meta->local_proxy_request_overrides->body)
    return std::nullopt;
  const std::uint32_t model_node = index.find(JsonIndex::kRoot, "model");
  const std::optional<std::string> model = index.string(model_node);
  std::optional<std::string> upstream_model;
  if (model) upstream_model = strip_1m_suffix(mapped_model_name(*model, provider).value_or(*model));
  if (!formats.conversion && thinking_fixed_for(upstream_model.value_or(""), *plan.upstream))
    return std::nullopt;
  const auto& rectifier = in.options.rectifier;
  if (rectifier.enabled && rectifier.request_media_fallback && upstream_model &&
      model_takes_no_images(provider.settings_config, *upstream_model, rectifier.request_media_heuristic))
    return std::nullopt;
  const bool bodiless = in.method == "GET" || in.method == "HEAD";
  if (formats.conversion && (bodiless || !in.index_edits.empty())) return std::nullopt;
  bool stream = index.is_true(index.find(JsonIndex::kRoot, "stream"));
  JsonPieces bytes;
  if (formats.conversion) {
    if (in.body_size > 0) bytes.own.reserve(in.body_size + in.body_size / 16 + 4096);
    const RequestConversion input = conversion_input(in);
    // A request the converter refuses is refused by the tree's, in its words.
    const auto converted = append_claude_request_from_index(
        bytes.own, index, upstream_model, provider, formats.upstream, input.session_id, input.shadow_store);
    if (!converted) return std::nullopt;
    bytes.pieces.push_back({true, 0, static_cast<std::uint32_t>(bytes.own.size())});
    // The endpoint is chosen by what the client asked; whether the request streams, by what the body says.
    if (!plan_url(in, plan, endpoint_facts(upstream_model, stream))) return std::nullopt;
    stream = *converted;
  } else if (!plan_url(in, plan, Json())) {
    return std::nullopt;
  }

  plan.final_model = formats.upstream == ApiFormat::GeminiNative ? gemini_path_model(plan) : upstream_model;
  plan.is_streaming =
      is_streaming_request(plan.endpoint.path, endpoint_facts(std::nullopt, stream), in.headers);
  plan.force_identity = formats.converts() || plan.is_streaming;

  if (bodiless || formats.conversion) return bytes;
  std::vector<JsonIndexEdit> edits(in.index_edits.begin(), in.index_edits.end());
  if (model && upstream_model != model) {
    std::string text;
    append_json_string(text, *upstream_model);
    edits.push_back({model_node, std::move(text)});
  }
  append_public_canonical_json(bytes, index, edits);
  return bytes;
}

/// The client's body as a tree, where the attempt's steps need one: parsed from the index's text (a large
/// one on a worker, as the intake parses), into memory of its own. With edits, from the text written with
/// them.
Task<Result<Json, ProxyError>> tree_of(const JsonIndex& index, std::span<const JsonIndexEdit> edits) {
  std::string edited;
  if (!edits.empty()) append_public_canonical_json(edited, index, edits);
  const std::string_view text = edits.empty() ? index.text() : std::string_view(edited);
  const auto parse = [text]() -> Result<Json, ProxyError> {
    auto parsed = parse_json_keeping_lone_surrogates(text, document_storage(text.size()));
    if (!parsed)
      return fail(
          ProxyError::invalid_request(fmt::format("Failed to parse request body: {}", parsed.error())));
    return Result<Json, ProxyError>(std::in_place, std::move(*parsed));
  };
  co_return text.size() > (256 << 10) ? co_await run_blocking(parse) : parse();
}

}  // namespace

Task<Result<UpstreamResponse, ProxyError>> send_to_provider(const AttemptInput& in, Json body) {
  const auto& provider = in.provider;
  const auto& options = in.options;

  AttemptPlan plan = CO_TRY(plan_attempt(in));
  if (in.report) *in.report = {plan.formats, std::nullopt};
  if (plan.codex_official)
    CO_TRY(co_await check_chatgpt_login(provider, in.headers, options.services.accounts.get()));
  // A body the attempt changes no more than the index can is written from it, with no tree.
  std::optional<JsonPieces> written = in.index ? write_from_index(in, plan) : std::nullopt;
  if (!written) {
    if (in.index) {
      Json tree = CO_TRY(co_await tree_of(*in.index, in.index_edits));
      replace_value(body, std::move(tree));
    }
    CO_TRY(co_await map_model(in, plan, body));
    if (plan.is_copilot && options.copilot.enabled)
      plan.classification = classify_for_copilot(body, in.headers, options.copilot);
    co_await choose_wire_format(in, plan, body);
    CO_TRY(plan_url(in, plan, body));
    CO_TRY(convert_body(in, plan, body));
    finish_body(in, plan, body);
  }
  if (in.report) *in.report = {plan.formats, plan.final_model};
  auto credentials = CO_TRY(co_await resolve_credentials(in, plan));
  auto headers = CO_TRY(build_headers(in, plan, credentials));
  UpstreamBytes bytes;
  if (written) {
    bytes.pieces = std::move(written);
    bytes.document = in.index->text();
  } else if (in.method != "GET" && in.method != "HEAD") {
    bytes.text = write_upstream_body(body, in.body_size);
  }
  if (in.lone_surrogates) {
    if (bytes.pieces) bytes.text = std::exchange(bytes.pieces, std::nullopt)->joined(bytes.document);
    escape_lone_surrogates(bytes.text);
  }

  const auto& secrets = credentials.secrets;
  // Written once with the address's parse, for the secrets kept with it.
  const PreparedUpstream& upstream = *plan.upstream;
  const bool kept_words = upstream.lasting && !upstream.logged_url.empty() && upstream.url == plan.url &&
                          upstream.secrets == secrets;
  const std::string logged_url = kept_words ? upstream.logged_url : logged_target(plan, secrets);
  log::info("[{}] >>> 请求目标: {} (model={})", in.adapter.display_name(), logged_url,
            plan.final_model.value_or("<none>"));
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] >>> 请求体已准备: bytes={}, hash={} (content omitted)", in.adapter.display_name(),
               bytes.size(), json_digest(&body));
  // The text is what goes out; the tree is not held while the upstream answers. It is freed here, on the
  // thread that made it: handed to a worker to free, a large tree left the allocator's heap so that the
  // next requests took twice as long.
  replace_value(body, Json());
  auto cancel = std::make_shared<AttemptCancel>(in.stop);
  auto response = CO_TRY(co_await send_request(in, plan, std::move(headers), std::move(bytes), *cancel));
  co_return co_await check_start(in, plan, std::move(response), std::move(cancel));
}

}  // namespace quilvane::proxy
