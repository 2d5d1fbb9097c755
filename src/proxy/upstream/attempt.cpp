#include "proxy/upstream/attempt.h"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json_index.h"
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
#include "convert/sse.h"
#include "convert/xai_responses.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "net/content_encoding.h"
#include "net/global_client.h"
#include "proxy/format_plan.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/handlers/request_context.h"
#include "proxy/optimizers/bedrock_optimizers.h"
#include "proxy/optimizers/copilot_optimizer.h"
#include "proxy/optimizers/media_fallback.h"
#include "proxy/server/request_guard.h"
#include "proxy/upstream/endpoint.h"
#include "proxy/upstream/grok_readers.h"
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

namespace quilvane::proxy {
namespace {

namespace asio = boost::asio;
using Kind = ProxyError::Kind;
using std::chrono::seconds;

/// The attempt's cancellation: the client's stop and the attempt's own time limits both trigger it. It
/// lives as long as the upstream body that depends on it.
struct Cancel {
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> forward;

  explicit Cancel(std::stop_token client) {
    forward.emplace(std::move(client), [this] { source.request_stop(); });
  }
};

/// Awaits `work`; after `limit` (zero: none) cancels it and gives nothing.
template <class T>
Task<std::optional<T>> within(Task<T> work, std::chrono::milliseconds limit, std::stop_source& cancel) {
  if (limit.count() == 0) co_return co_await std::move(work);
  enum class Outcome { Running, Finished, TimedOut };
  struct Shared {
    std::atomic<Outcome> outcome = Outcome::Running;
    asio::steady_timer timer{io_context()};
  };
  auto shared = std::make_shared<Shared>();
  shared->timer.expires_after(limit);
  // A timer that fired as the work ended may still run after this returns, when the caller's source is gone:
  // it holds the stop state itself, and cancels only work that has not ended.
  shared->timer.async_wait([shared, cancel](boost::system::error_code error) mutable {
    Outcome running = Outcome::Running;
    if (error || !shared->outcome.compare_exchange_strong(running, Outcome::TimedOut)) return;
    cancel.request_stop();
  });
  std::optional<T> result(co_await std::move(work));
  shared->timer.cancel();
  Outcome running = Outcome::Running;
  if (!shared->outcome.compare_exchange_strong(running, Outcome::Finished)) co_return std::nullopt;
  co_return result;
}

/// The body the attempt hands on: what the start checks read first, then the rest from the upstream.
class ReplayBody final : public net::BodyReader {
 public:
  ReplayBody(std::vector<std::string> prefix, std::unique_ptr<net::BodyReader> rest,
             std::shared_ptr<Cancel> cancel)
      : prefix_(std::move(prefix)), rest_(std::move(rest)), cancel_(std::move(cancel)) {}

  Task<Result<std::optional<std::string>, net::HttpError>> next() override {
    if (next_prefix_ < prefix_.size())
      co_return std::optional<std::string>(std::move(prefix_[next_prefix_++]));
    if (!rest_) co_return std::optional<std::string>();
    co_return co_await rest_->next();
  }

 private:
  std::vector<std::string> prefix_;
  std::size_t next_prefix_ = 0;
  std::unique_ptr<net::BodyReader> rest_;
  std::shared_ptr<Cancel> cancel_;
};

std::string decoded_text(const net::HttpHeaders& headers, const std::string& body) {
  if (const auto codings = net::content_encoding_of_headers(headers)) {
    if (auto decoded = net::decode_content_encoding(*codings, body, kUpstreamBodyLimit); decoded && *decoded)
      return to_valid_utf8(**decoded);
  }
  return to_valid_utf8(body);
}

ProxyError read_error(const net::HttpError& error) {
  if (error.kind == net::HttpError::Kind::TooLarge) return ProxyError::too_large(kUpstreamBodyLimit);
  return ProxyError::forward_failed(fmt::format("Failed to read response body: {}", error.text));
}

/// The whole body within the size limit and `limit`.
Task<Result<std::string, ProxyError>> read_whole(net::BodyReader& body, seconds limit, Cancel& cancel) {
  auto read = co_await within(net::read_body(body, kUpstreamBodyLimit), limit, cancel.source);
  if (!read)
    co_return fail(ProxyError::timeout(
        fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", limit.count())));
  if (!*read) co_return fail(read_error(read->error()));
  co_return std::move(**read);
}

/// The whole body within the size limit, each chunk within `idle` of the one before (none: no limit).
Task<Result<std::string, ProxyError>> read_whole_paced(net::BodyReader& body, seconds idle, Cancel& cancel) {
  std::string text;
  for (;;) {
    auto chunk = co_await within(body.next(), idle, cancel.source);
    if (!chunk) co_return fail(ProxyError::timeout(fmt::format("流式响应静默期超时: {}s", idle.count())));
    if (!*chunk) co_return fail(read_error(chunk->error()));
    if (!**chunk) co_return text;
    if (text.size() + (**chunk)->size() > kUpstreamBodyLimit)
      co_return fail(ProxyError::too_large(kUpstreamBodyLimit));
    text += ***chunk;
  }
}

bool is_json_content_type(const net::HttpHeaders& headers) {
  const auto type = net::find_header(headers, "content-type");
  if (!type) return false;
  const auto bare = ascii_lower(trim(type->substr(0, type->find(';'))));
  return bare == "application/json" || bare.ends_with("+json");
}

CodexProviderFacts facts_of(const Provider& provider) {
  CodexProviderFacts facts;
  facts.name = provider.name;
  facts.settings = provider.settings_config;
  if (provider.meta) {
    if (const auto& reasoning = provider.meta->codex_chat_reasoning) {
      ChatReasoningProfile profile;
      profile.supports_thinking = reasoning->supports_thinking;
      profile.supports_effort = reasoning->supports_effort;
      profile.thinking_param = reasoning->thinking_param;
      profile.effort_param = reasoning->effort_param;
      profile.effort_value_mode = reasoning->effort_value_mode;
      profile.output_format = reasoning->output_format;
      facts.configured_reasoning = std::move(profile);
    }
    facts.prompt_cache_routing = provider.meta->prompt_cache_routing;
  }
  if (const auto config = JsonView(provider.settings_config)["config"].string())
    facts.default_entry_model = grok_config_default_model(*config);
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

/// What one attempt decided about the provider before anything is sent: who it is, the wire format, where
/// the request goes, and how its body and headers are to be made. Each step below fills in its part.
struct AttemptPlan {
  FormatPlan formats;
  bool is_full_url = false;
  bool is_copilot = false;
  bool codex_official = false;
  bool claude_code_impersonation = false;
  /// Where the provider's record sends the request and with what, as read once for the record.
  std::shared_ptr<const PreparedUpstream> upstream;
  std::string base_url;
  UpstreamEndpoint endpoint;
  std::string url;
  /// `url` parsed, once, for the Host header, the log line and the raw client; empty when it has no host.
  std::optional<Url> target;
  bool one_m_context = false;
  std::optional<CopilotClassification> classification;
  std::optional<std::string> final_model;
  bool is_streaming = false;
  bool force_identity = false;
};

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

/// The upstream body: its text, or the writer's pieces of the client's text (which the attempt's input
/// keeps).
struct UpstreamBytes {
  std::string text;
  std::optional<JsonPieces> pieces;
  std::string_view document;

  std::size_t size() const { return pieces ? pieces->size() : text.size(); }
};

/// The request sent within the time limits: by the raw client where the header case must be kept, else by
/// the pooled one.
Task<Result<net::HttpResponse, ProxyError>> send_request(const AttemptInput& in, const AttemptPlan& plan,
                                                         net::HttpHeaders headers, UpstreamBytes bytes,
                                                         Cancel& cancel) {
  const auto& options = in.options;
  const std::string& url = plan.url;
  const bool is_streaming = plan.is_streaming;
  const seconds request_timeout =
      options.request_timeout.count() > 0 ? options.request_timeout : seconds(600);
  const seconds first_byte_timeout =
      options.first_byte_timeout.count() > 0 ? options.first_byte_timeout : request_timeout;
  const auto outbound = net::get_upstream_proxy_status();
  const bool socks_proxy = outbound && outbound->size() >= 6 && outbound->starts_with("socks5");
  const bool preserve_case = use_raw_client(plan.formats);

  Result<net::HttpResponse, ProxyError> sent = fail(ProxyError::internal("not sent"));
  if (preserve_case && !socks_proxy) {
    net::RawRequest raw{std::string(in.method),   url, plan.target, std::move(headers),
                        std::move(bytes.text),    {},  in.cases,    outbound,
                        cancel.source.get_token()};
    // The pieces stay in this frame while the request is written.
    if (bytes.pieces) raw.body_pieces = bytes.pieces->views(bytes.document);
    // A stream's head is waited on for the first-byte limit, as on the pooled path.
    auto response = co_await net::send_upstream_request(std::move(raw),
                                                        is_streaming ? first_byte_timeout : request_timeout);
    if (response) {
      sent = std::move(*response);
    } else if (response.error().kind == net::HttpError::Kind::Timeout) {
      sent = fail(ProxyError::timeout(
          is_streaming ? fmt::format("流式响应首包超时: {}s（上游未返回响应头）", first_byte_timeout.count())
                       : response.error().text));
    } else {
      sent = fail(ProxyError::forward_failed(response.error().text));
    }
  } else {
    log::debug("[{}] pooled client: preserve_exact_header_case={}, socks_proxy={}", in.adapter.display_name(),
               preserve_case, socks_proxy);
    net::HttpRequest request;
    request.method = std::string(in.method);
    request.url = url;
    request.headers = std::move(headers);
    request.body = bytes.pieces ? bytes.pieces->joined(bytes.document) : std::move(bytes.text);
    request.stop = cancel.source.get_token();
    if (is_streaming) {
      request.timeout = seconds(86400);
    } else if (options.request_timeout.count() > 0) {
      request.timeout = options.request_timeout;
    }
    const auto client = net::get_global_http_client();
    auto response = co_await within(client.send(std::move(request)),
                                    is_streaming ? first_byte_timeout : seconds(0), cancel.source);
    if (!response) {
      sent = fail(ProxyError::timeout(
          fmt::format("流式响应首包超时: {}s（上游未返回响应头）", first_byte_timeout.count())));
    } else if (*response) {
      sent = std::move(**response);
    } else {
      sent = fail(map_send_error(response->error()));
    }
  }
  co_return sent;
}

/// An answer of an error status, its body read within the size and time limits: a stalled error body must
/// not hold up the failover.
Task<ProxyError> upstream_error_of(net::HttpResponse response, seconds limit, Cancel& cancel) {
  auto text = co_await read_whole(*response.body, limit, cancel);
  if (!text) co_return std::move(text.error());
  auto error = ProxyError::upstream(response.status, decoded_text(response.headers, *text));
  error.upstream_headers = std::move(response.headers);
  co_return error;
}

/// What the start checks read of a 2xx answer, handed on in front of the rest.
struct AnswerStart {
  std::vector<std::string> prefix;
  /// A whole answer as the check read it.
  std::optional<Json> whole;
  /// The stream's answer began within what was read.
  bool decided = false;
  /// The stream was one JSON answer in place of its events.
  bool document = false;
};

/// The format a JSON answer must be an answer of: the upstream's, for a turn.
std::optional<ApiFormat> expected_answer(const AttemptPlan& plan) {
  if (plan.formats.endpoint != EndpointKind::Turn) return std::nullopt;
  return plan.formats.upstream;
}

bool is_event_stream_type(const net::HttpHeaders& headers) {
  const auto type = net::find_header(headers, "content-type");
  return type && ascii_lower(trim(type->substr(0, type->find(';')))) == "text/event-stream";
}

/// The first bytes of a streamed answer, read until its first line shows what the body is. They go on in
/// front of the rest.
struct FirstLine {
  std::vector<std::string> chunks;
  BodyShape shape = BodyShape::Undecided;
};

Task<Result<FirstLine, ProxyError>> read_first_line(net::BodyReader& body, seconds limit, Cancel& cancel,
                                                    std::string too_late) {
  FirstLine read;
  std::string seen;
  const auto by = std::chrono::steady_clock::now() + limit;
  while (read.shape == BodyShape::Undecided && seen.size() < kStreamPrimingLimit) {
    std::chrono::milliseconds wait = limit;
    if (limit.count() > 0)
      wait = std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(1));
    auto chunk = co_await within(body.next(), wait, cancel.source);
    if (!chunk) co_return fail(ProxyError::timeout(std::move(too_late)));
    if (!*chunk) co_return fail(read_error(chunk->error()));
    if (!**chunk) break;
    read.chunks.push_back(std::move(***chunk));
    // Most first chunks decide it alone: only a first line cut short is gathered.
    if (seen.empty() && read.chunks.size() == 1) {
      read.shape = body_shape_of(read.chunks.front());
      if (read.shape == BodyShape::Undecided) seen = read.chunks.front();
    } else {
      seen += read.chunks.back();
      read.shape = body_shape_of(seen);
    }
  }
  co_return read;
}

/// How long a stream may be silent once it has begun: the idle limit, else the first-byte limit.
seconds stream_idle_limit(const RequestForwarder& options) {
  return options.stream_idle_timeout.count() > 0 ? options.stream_idle_timeout : options.first_byte_timeout;
}

/// A stream's start, read until it is decided: its first chunk (a comment counts) within the first-byte
/// limit, and an event that carries output, ends the answer or reports an error within the idle limit from
/// the head (the first-byte limit, where there is no idle limit), whatever comments and events without
/// output come before it. What was read goes on in front of the rest, so the client gets every byte.
Task<Result<AnswerStart, ProxyError>> check_stream_start(const AttemptInput& in, const AttemptPlan& plan,
                                                         net::HttpResponse& response, Cancel& cancel,
                                                         std::chrono::steady_clock::time_point head_at) {
  const seconds first_byte = in.options.first_byte_timeout;
  const seconds idle = stream_idle_limit(in.options);
  const bool responses = plan.formats.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses);
  StreamStartCheck check(responses, expected_answer(plan), plan.formats.upstream);
  const auto decided_by = head_at + idle;
  AnswerStart start;
  // A coded stream is decoded as it comes: its start is judged, and the answer goes on, as text.
  if (auto decoding = net::decode_body_as_it_comes(response.headers, response.body, kUpstreamBodyLimit);
      !decoding) {
    co_return fail(ProxyError::forward_failed(
        fmt::format("上游响应解压失败 ({}): {}",
                    net::content_encoding_of_headers(response.headers).value_or(""), decoding.error())));
  }
  std::size_t kept = 0;
  for (;;) {
    const bool first = start.prefix.empty();
    std::chrono::milliseconds wait = first ? first_byte : idle;
    if (!first && idle.count() > 0)
      wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(decided_by -
                                                                            std::chrono::steady_clock::now()),
                      std::chrono::milliseconds(1));
    auto chunk = co_await within(response.body->next(), wait, cancel.source);
    if (!chunk) {
      if (first)
        co_return fail(ProxyError::timeout(
            responses
                ? fmt::format("Responses stream produced no semantic output within {}s", first_byte.count())
                : fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）", first_byte.count())));
      co_return fail(ProxyError::timeout(
          responses ? fmt::format("Responses stream produced no semantic output within {}s: only {}",
                                  idle.count(), check.what_came())
                    : fmt::format("the stream sent no output within {}s of its head, only {}", idle.count(),
                                  check.what_came())));
    }
    if (!*chunk)
      co_return fail(ProxyError::forward_failed(
          responses ? fmt::format("Failed while validating Responses stream start: {}", chunk->error())
                    : fmt::format("读取流式响应首包失败: {}", chunk->error())));
    if (!**chunk) {
      if (start.prefix.empty() && !responses)
        co_return fail(ProxyError::forward_failed("流式响应在首包到达前结束"));
      auto verdict = check.end();
      if (verdict.kind == StartVerdict::Kind::Failed) co_return fail(std::move(*verdict.error));
      start.decided = true;
      start.document = check.is_document();
      co_return start;
    }
    kept += (**chunk)->size();
    start.prefix.push_back(std::move(***chunk));
    auto verdict = check.feed(start.prefix.back());
    if (verdict.kind == StartVerdict::Kind::Failed) co_return fail(std::move(*verdict.error));
    if (verdict.kind == StartVerdict::Kind::Passed) {
      start.decided = true;
      start.document = check.is_document();
      co_return start;
    }
    if (kept >= kStreamPrimingLimit) {
      if (responses) {
        log::warn("[Claude/Responses] semantic stream priming exceeded {} bytes; committing buffered stream",
                  kStreamPrimingLimit);
      } else {
        log::warn("[{}] stream start undecided after {} bytes; handing it on", in.adapter.display_name(),
                  kStreamPrimingLimit);
      }
      start.document = check.is_document();
      co_return start;
    }
  }
}

/// A whole body decoded in place, so that neither the check nor the reply undoes its coding again: a coding
/// that will not undo fails the attempt, as the reply would fail it; one that no reader here knows stays as
/// it came. Gives the coding the headers named, for what a failure says of the body.
Result<std::optional<std::string>, ProxyError> decode_whole_body(net::HttpHeaders& headers,
                                                                 std::string& body) {
  auto coding = net::content_encoding_of_headers(headers);
  if (!coding) return coding;
  auto decoded = net::decode_content_encoding(*coding, body, kUpstreamBodyLimit);
  if (!decoded) {
    if (decoded.error().kind == net::ContentDecodeError::Kind::TooLarge)
      return fail(ProxyError::too_large(kUpstreamBodyLimit));
    return fail(
        ProxyError::forward_failed(fmt::format("上游响应解压失败 ({}): {}", *coding, decoded.error())));
  }
  if (!*decoded) return coding;
  body = std::move(**decoded);
  std::erase_if(headers, [](const net::HttpHeader& header) {
    return is_one_of(ascii_lower(header.name), {"content-encoding", "content-length"});
  });
  return coding;
}

/// A whole answer, read within the request limit and judged on its decoded text: an error object, an
/// empty body, a page or text in place of the answer fails while the next provider can be tried.
Task<Result<AnswerStart, ProxyError>> check_whole_answer(const AttemptInput& in, const AttemptPlan& plan,
                                                         net::HttpResponse& response, Cancel& cancel) {
  AnswerStart start;
  // The answer to a streamed request is held to the stream's limits whatever it is labelled: after its first
  // bytes, each chunk within the idle limit of the one before, as a labelled stream is.
  start.prefix.push_back(CO_TRY(
      co_await (plan.is_streaming ? read_whole_paced(*response.body, stream_idle_limit(in.options), cancel)
                                  : read_whole(*response.body, in.options.request_timeout, cancel))));
  // What a failure says of the body's coding, which the decoding takes from the headers.
  const auto coding = CO_TRY(decode_whole_body(response.headers, start.prefix.back()));
  const std::string_view text = start.prefix.back();
  // The JSON is read once, here: the checks below, the reply and its usage all take that tree.
  auto verdict = whole_answer_verdict(text, expected_answer(plan), &start.whole);
  // Where a converter would meet it, an Anthropic error envelope or a failed Responses object is named as
  // such, whatever else the verdict says.
  if (start.whole) {
    if (plan.formats.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic)) {
      if (auto envelope = anthropic_error_envelope_of(*start.whole))
        co_return fail(ProxyError::forward_failed(
            fmt::format("Anthropic upstream returned a 2xx error envelope: {}", *envelope)));
    } else if (plan.formats.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)) {
      if (auto failure = responses_failure_of(*start.whole))
        co_return fail(ProxyError::forward_failed(
            fmt::format("Responses upstream returned a 2xx failure: {}", *failure)));
    }
  }
  // A Responses answer without output to a Claude client that streams: the next provider is asked where
  // there is one; the last one's is converted, which tells the client so in its one error event.
  if (start.whole && plan.is_streaming && plan.formats.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses) &&
      !JsonView(*start.whole)["output"].is_array() && !answer_error_text(*start.whole)) {
    if (!in.hold_start) {
      verdict = {StartVerdict::Kind::Passed};
    } else if (verdict.kind != StartVerdict::Kind::Failed) {
      verdict = {
          StartVerdict::Kind::Failed,
          ProxyError::forward_failed("上游的 2xx 回答不是模型的回答: a Responses answer without output")};
    }
  }
  if (verdict.kind == StartVerdict::Kind::Failed) {
    // What the body looked like, never what it said.
    net::HttpHeaders described;
    if (const auto type = net::find_header(response.headers, "content-type"))
      described.push_back({"content-type", std::string(*type)});
    if (coding) described.push_back({"content-encoding", *coding});
    verdict.error->message += " " + describe_body_for_log(described, text);
    co_return fail(std::move(*verdict.error));
  }
  co_return start;
}

/// The start of the answer checked: an error status, a stream that shows nothing in time, or a 2xx that
/// reports a failure is a failure while the next provider can be tried.
Task<Result<UpstreamResponse, ProxyError>> check_start(const AttemptInput& in, const AttemptPlan& plan,
                                                       net::HttpResponse response,
                                                       std::shared_ptr<Cancel> cancel) {
  const auto& options = in.options;
  if (response.status < 200 || response.status > 299) {
    const seconds limit = options.request_timeout.count() > 0 ? options.request_timeout : seconds(600);
    co_return fail(co_await upstream_error_of(std::move(response), limit, *cancel));
  }
  // What the body is, is read from its first line: one JSON answer is judged whole, an event stream by its
  // events, whatever either is labelled. A coded body is taken by its label.
  const auto head_at = std::chrono::steady_clock::now();
  AnswerStart start;
  const bool bodiless = in.method == "HEAD" || response.status == 204 || response.status == 205;
  // A turn is answered with a body: one without it is no answer, streamed or whole.
  if (bodiless && in.method != "HEAD" && plan.formats.endpoint == EndpointKind::Turn)
    co_return fail(ProxyError::forward_failed(
        fmt::format("上游的 2xx 回答不是模型的回答: HTTP {} without a body", response.status)));
  bool events = is_event_stream_type(response.headers) ||
                (plan.is_streaming && !is_json_content_type(response.headers));
  // One JSON answer in place of a stream goes on as a stream where a converter makes events of it, and
  // whole, as the JSON it is, where the answer is the provider's own.
  const bool document_streams = plan.is_streaming && plan.formats.converts();
  bool document = false;
  // A stream is read from its first line, a coded one decoded as it comes; a whole answer is read whole, its
  // coding undone, and its first line read then.
  if (!bodiless && plan.is_streaming) {
    if (auto decoding = net::decode_body_as_it_comes(response.headers, response.body, kUpstreamBodyLimit);
        !decoding) {
      co_return fail(ProxyError::forward_failed(
          fmt::format("上游响应解压失败 ({}): {}",
                      net::content_encoding_of_headers(response.headers).value_or(""), decoding.error())));
    }
    const seconds limit = options.first_byte_timeout;
    auto first = CO_TRY(co_await read_first_line(
        *response.body, limit, *cancel,
        plan.formats.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)
            ? fmt::format("Responses stream produced no semantic output within {}s", limit.count())
            : fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）", limit.count())));
    // A page or text is judged as the whole body it is; an empty body by the label it came with.
    document = first.shape == BodyShape::Document;
    if (document) {
      events = document_streams;
    } else if (first.shape != BodyShape::Undecided) {
      events = first.shape == BodyShape::Events;
    }
    if (!first.chunks.empty())
      response.body =
          std::make_unique<ReplayBody>(std::move(first.chunks), std::move(response.body), nullptr);
  }
  if (!bodiless) {
    if (!events || document) {
      start = CO_TRY(co_await check_whole_answer(in, plan, response, *cancel));
      // An event stream under another label, asked for whole, passed as the stream it is.
      if (!plan.is_streaming && !start.prefix.empty() &&
          body_shape_of(start.prefix.front()) == BodyShape::Events) {
        events = true;
        start.decided = true;
      }
    } else if (in.hold_start) {
      start = CO_TRY(co_await check_stream_start(in, plan, response, *cancel, head_at));
      if (start.document) events = document_streams;
    }
  }

  UpstreamResponse out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.cancel = [weak = std::weak_ptr<Cancel>(cancel)] {
    if (const auto alive = weak.lock()) alive->source.request_stop();
  };
  out.body =
      std::make_unique<ReplayBody>(std::move(start.prefix), std::move(response.body), std::move(cancel));
  out.plan = plan.formats;
  out.whole = std::move(start.whole);
  out.final_model = plan.final_model;
  out.streaming = plan.is_streaming;
  out.events = events && !bodiless;
  out.start_decided = start.decided;
  co_return out;
}

/// Whether the provider is one whose Anthropic requests have their thinking blocks fixed before sending, as
/// `fix_thinking_for_deepseek_anthropic` tells it.
bool thinking_fixed_for(std::string_view model, const Provider& provider) {
  const JsonView settings(provider.settings_config);
  if (is_deepseek_or_mimo_text(model)) return true;
  for (const JsonView value : {settings["env"]["ANTHROPIC_BASE_URL"], settings["base_url"],
                               settings["baseURL"], settings["apiEndpoint"]}) {
    if (value.is_string() && is_deepseek_or_mimo_text(value.text())) return true;
  }
  return false;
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
  if (!formats.conversion && thinking_fixed_for(upstream_model.value_or(""), provider)) return std::nullopt;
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
    auto parsed = parse_json(text, document_storage(text.size()));
    if (!parsed)
      return fail(
          ProxyError::invalid_request(fmt::format("Failed to parse request body: {}", parsed.error())));
    return Result<Json, ProxyError>(std::in_place, std::move(*parsed));
  };
  co_return text.size() > (256 << 10) ? co_await run_blocking(parse) : parse();
}

/// Where the request goes, as the log may show it: only the origin, or without any of the secrets.
std::string logged_target(const AttemptPlan& plan, std::span<const std::string> secrets) {
  if (plan.target)
    return secrets.empty() ? format_url_target_for_log(*plan.target)
                           : redact_url_for_log(*plan.target, secrets);
  return secrets.empty() ? format_url_target_for_log(plan.url) : redact_url_for_log(plan.url, secrets);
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

  const auto& secrets = credentials.secrets;
  const auto logged_url = logged_target(plan, secrets);
  log::info("[{}] >>> 请求目标: {} (model={})", in.adapter.display_name(), logged_url,
            plan.final_model.value_or("<none>"));
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] >>> 请求体已准备: bytes={}, hash={} (content omitted)", in.adapter.display_name(),
               bytes.size(), json_digest(&body));
  // The text is what goes out; the tree is not held while the upstream answers. It is freed here, on the
  // thread that made it: handed to a worker to free, a large tree left the allocator's heap so that the
  // next requests took twice as long.
  replace_value(body, Json());
  auto cancel = std::make_shared<Cancel>(in.stop);
  auto response = CO_TRY(co_await send_request(in, plan, std::move(headers), std::move(bytes), *cancel));
  co_return co_await check_start(in, plan, std::move(response), std::move(cancel));
}

}  // namespace quilvane::proxy
