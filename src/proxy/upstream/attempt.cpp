#include "proxy/upstream/attempt.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"
#include "convert/claude_request.h"
#include "convert/codex_provider_kind.h"
#include "convert/codex_request_shaping.h"
#include "convert/copilot_model_ids.h"
#include "convert/moonshot_tool_schema.h"
#include "convert/responses_namespace_tools.h"
#include "convert/responses_to_anthropic_request.h"
#include "convert/responses_to_chat_request.h"
#include "convert/sse.h"
#include "convert/xai_responses.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "live/codex/codex_managed_auth.h"
#include "model/provider_checks.h"
#include "net/content_encoding.h"
#include "net/global_client.h"
#include "proxy/optimizers/bedrock_optimizers.h"
#include "proxy/optimizers/copilot_optimizer.h"
#include "proxy/optimizers/media_fallback.h"
#include "proxy/upstream/endpoint.h"
#include "proxy/upstream/headers.h"
#include "proxy/upstream/managed_accounts.h"
#include "proxy/upstream/model_mapper.h"
#include "proxy/upstream/response_checks.h"
#include "proxy/upstream/trace_logs.h"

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
Task<std::optional<T>> within(Task<T> work, seconds limit, std::stop_source& cancel) {
  if (limit.count() == 0) co_return co_await std::move(work);
  struct Shared {
    bool timed_out = false;
    asio::steady_timer timer{io_context()};
  };
  auto shared = std::make_shared<Shared>();
  shared->timer.expires_after(limit);
  shared->timer.async_wait([shared, &cancel](boost::system::error_code error) {
    if (error) return;
    shared->timed_out = true;
    cancel.request_stop();
  });
  std::optional<T> result(co_await std::move(work));
  shared->timer.cancel();
  if (shared->timed_out) co_return std::nullopt;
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
Task<Result<std::string, ProxyError>> read_whole(net::BodyReader& body, seconds limit, Cancel& cancel,
                                                 std::string_view timeout_text) {
  auto read = co_await within(net::read_body(body, kUpstreamBodyLimit), limit, cancel.source);
  if (!read) co_return fail(ProxyError::timeout(std::string(timeout_text)));
  if (!*read) co_return fail(read_error(read->error()));
  co_return std::move(**read);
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
  return facts;
}

ProxyError from_transform(const TransformError& error) {
  return error.invalid_request ? ProxyError::invalid_request(error.message)
                               : ProxyError::transform(error.message);
}

std::optional<std::string> bound_account(const Provider& provider, std::string_view service) {
  if (!provider.meta) return std::nullopt;
  auto account = get_bound_account_id(*provider.meta, service);
  if (account && is_blank(*account)) return std::nullopt;
  return account;
}

/// The Responses stream start check: reads until output or a terminal event shows, keeping what it read.
Task<Result<std::vector<std::string>, ProxyError>> prime_responses_stream(net::BodyReader& body,
                                                                          seconds limit, Cancel& cancel) {
  std::vector<std::string> kept;
  std::size_t kept_size = 0;
  std::string buffer, tail;
  for (;;) {
    auto chunk = co_await within(body.next(), limit, cancel.source);
    if (!chunk)
      co_return fail(ProxyError::timeout(
          fmt::format("Responses stream produced no semantic output within {}s", limit.count())));
    if (!*chunk)
      co_return fail(ProxyError::forward_failed(fmt::format("读取流式响应首包失败: {}", chunk->error())));
    if (!**chunk) {
      // The stream ended before deciding: what is left must decide now.
      auto verdict = responses_body_verdict(buffer);
      if (verdict.kind == StartVerdict::Kind::Pending && !is_blank(buffer))
        verdict = responses_event_verdict(buffer);
      if (verdict.kind == StartVerdict::Kind::Failed) co_return fail(std::move(*verdict.error));
      if (verdict.kind == StartVerdict::Kind::Pending)
        co_return fail(ProxyError::forward_failed("流式响应在首包到达前结束"));
      co_return kept;
    }
    append_sse_chunk(buffer, tail, ***chunk);
    kept_size += (**chunk)->size();
    kept.push_back(std::move(***chunk));
    auto verdict = responses_body_verdict(buffer);
    while (verdict.kind == StartVerdict::Kind::Pending) {
      auto event = take_next_sse_event(buffer);
      if (!event) break;
      verdict = responses_event_verdict(*event);
    }
    if (verdict.kind == StartVerdict::Kind::Failed) co_return fail(std::move(*verdict.error));
    if (verdict.kind == StartVerdict::Kind::Passed) co_return kept;
    if (kept_size >= kStreamPrimingLimit) {
      log::warn("[Claude/Responses] semantic stream priming exceeded {} bytes; committing buffered stream",
                kStreamPrimingLimit);
      co_return kept;
    }
  }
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

Task<Result<UpstreamResponse, ProxyError>> send_to_provider(const AttemptInput& in, Json body) {
  const auto& provider = in.provider;
  const auto& options = in.options;
  const bool claude = in.adapter.display_name() == "Claude";
  const bool codex_family = in.app == AppType::Codex || in.app == AppType::GrokBuild;
  ManagedAccounts* accounts = options.services.accounts.get();

  // 1. Base URL and the attempt's flags.
  std::string base_url = CO_TRY(in.adapter.resolve_base_url(provider));
  const bool is_full_url = provider.meta && provider.meta->is_full_url.value_or(false) &&
                           !is_codex_oauth_provider(provider) && !is_xai_oauth_provider(provider);
  const bool is_copilot =
      (provider.meta && provider.meta->provider_type == "github_copilot") || is_copilot_url(base_url);
  const bool responses_to_chat = codex_family && is_responses_request_for_chat_upstream(provider, in.path);
  const bool responses_to_anthropic =
      codex_family && is_responses_request_for_anthropic_upstream(provider, in.path);
  const bool codex_official = in.app == AppType::Codex && is_codex_official_provider(provider);

  // 2. The official Codex login must be the selected account's.
  if (codex_official) {
    std::optional<std::string> chatgpt_account;
    bool token_is_live = false;
    if (auto account = bound_account(provider, "codex_oauth")) {
      if (!accounts) co_return fail(ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));
      auto id = accounts->codex_chatgpt_account_id(*account);
      if (!id) co_return fail(ProxyError::auth(fmt::format("Codex OAuth 账号解析失败: {}", id.error())));
      chatgpt_account = std::move(*id);
      if (auto token = bearer_token(in.headers)) {
        auto live = co_await run_blocking([&] { return codex_live_access_token_matches(*account, *token); });
        if (!live)
          co_return fail(ProxyError::auth(fmt::format("Codex OAuth 会话校验失败: {}", live.error())));
        token_is_live = *live;
      }
    }
    CO_TRY(check_official_codex_session(in.headers, provider, chatgpt_account, token_is_live));
  }

  // 3. The model the provider serves.
  if (in.app == AppType::ClaudeDesktop) {
    auto routed = route_claude_desktop_request(std::move(body), provider);
    if (!routed) co_return fail(ProxyError::invalid_request(routed.error().text()));
    body = std::move(*routed);
  } else {
    map_request_model(body, provider);
  }
  if (in.app == AppType::GrokBuild) codex_model_catalog_lookup(facts_of(provider), body);

  // 4. Copilot model names.
  if (is_copilot) {
    body = normalize_copilot_request_model(std::move(body));
    if (auto model = JsonView(body)["model"].string(); model && accounts) {
      const std::string requested(*model);
      auto models = co_await accounts->copilot_models(bound_account(provider, "github_copilot"));
      if (models) {
        std::vector<std::string> ids;
        for (const auto& entry : *models) ids.push_back(entry.id);
        if (auto resolved = resolve_copilot_model(requested, ids)) {
          log::info("[Copilot] live-model resolve: {} → {}", requested, *resolved);
          body.as_object()["model"] = *resolved;
        }
      } else {
        log::debug("[Copilot] live model list unavailable, skip resolution: {}", models.error());
      }
    }
    strip_body_model_1m_suffix(body);
  } else if (!responses_to_anthropic) {
    strip_body_model_1m_suffix(body);
  }

  // 5. The Copilot optimiser.
  std::optional<CopilotClassification> classification;
  if (is_copilot && options.copilot.enabled) {
    const auto& config = options.copilot;
    auto classified =
        classify_copilot_request(body, net::find_header(in.headers, "anthropic-beta").has_value(),
                                 config.compact_detection, config.subagent_detection);
    log::debug("[Copilot] 优化器分类: initiator={}, is_warmup={}, is_compact={}, is_subagent={}",
               classified.initiator, classified.is_warmup, classified.is_compact, classified.is_subagent);
    convert_orphan_tool_results(body);
    if (config.tool_result_merging) merge_tool_results(body);
    if (config.strip_thinking) strip_assistant_thinking(body);
    if (config.warmup_downgrade && classified.is_warmup && body.is_object()) {
      body.as_object()["model"] = config.warmup_model;
      log::info("[Copilot] Warmup 请求降级到模型: {}", config.warmup_model);
    }
    std::string session;
    const JsonView metadata = JsonView(body)["metadata"];
    const auto user_id = metadata["user_id"].string();
    std::optional<std::string_view> from_user;
    if (user_id)
      if (const auto marker = user_id->find("_session_"); marker != std::string_view::npos)
        from_user = user_id->substr(marker + 9);
    if (from_user && !from_user->empty()) {
      session = *from_user;
    } else if (auto id = metadata["session_id"].string(); id && !id->empty()) {
      session = *id;
    } else if (user_id && !user_id->empty()) {
      session = *user_id;
    } else if (auto header = net::find_header(in.headers, "x-session-id");
               header && !header->empty() && is_visible_header_value(*header)) {
      session = *header;
    }
    if (config.deterministic_request_id) classified.request_id = deterministic_request_id(body, session);
    classified.interaction_id = interaction_id_from_session(session);
    classification = std::move(classified);
  }

  // 6. The Copilot API base, and the wire format of a Claude request.
  if (is_copilot && !is_full_url && accounts) {
    if (auto endpoint = co_await accounts->copilot_api_endpoint(bound_account(provider, "github_copilot"));
        endpoint && *endpoint != base_url) {
      log::debug("[Copilot] 使用动态 API endpoint: {} (原: {})", *endpoint, base_url);
      base_url = std::move(*endpoint);
    }
  }
  std::optional<std::string> api_format;
  if (claude) {
    if (!is_copilot) {
      api_format = std::string(claude_provider_api_format(provider));
    } else {
      api_format = "openai_chat";
      const auto model = JsonView(body)["model"].string();
      if (model && !accounts) {
        log::debug("[Copilot] AppHandle unavailable, fallback to chat/completions");
      } else if (model) {
        const std::string wanted(*model);
        auto models = co_await accounts->copilot_models(bound_account(provider, "github_copilot"));
        if (!models) {
          log::warn("[Copilot] Failed to resolve model vendor for {}, fallback to chat/completions: {}",
                    wanted, models.error());
        } else {
          const auto entry = std::ranges::find(*models, wanted, &CopilotModel::id);
          if (entry == models->end() || !entry->vendor) {
            log::debug("[Copilot] Model vendor unavailable for {}, fallback to chat/completions", wanted);
          } else if (equals_ignore_case(*entry->vendor, "openai")) {
            api_format = "openai_responses";
          }
        }
      }
    }
    // 7.
    fix_thinking_for_deepseek_anthropic(body, provider, *api_format);
    sanitize_media(options, body, provider);
  }

  // 8. Endpoint.
  const bool needs_transform =
      api_format ? api_format_needs_transform(*api_format) : in.adapter.requires_conversion(provider);
  UpstreamEndpoint endpoint;
  if (responses_to_chat) {
    endpoint = chat_completions_endpoint(in.path);
  } else if (responses_to_anthropic) {
    endpoint = messages_endpoint(in.path);
  } else if (claude && needs_transform) {
    endpoint = CO_TRY(map_upstream_endpoint(in.path, *api_format, is_copilot, body));
  } else {
    endpoint = passthrough_endpoint(in.path);
  }

  // 9. URL.
  const bool base_is_chat = responses_to_chat && base_url_has_suffix(base_url, "/chat/completions");
  const bool base_is_messages = responses_to_anthropic && base_url_has_suffix(base_url, "/v1/messages");
  const auto kind = in.app == AppType::Codex ? codex_special_endpoint_of(endpoint.path) : std::nullopt;
  std::string url;
  if (api_format == std::optional<std::string>("gemini_native")) {
    url = build_gemini_url(base_url, endpoint.path, is_full_url);
  } else if (is_full_url && kind) {
    url = CO_TRY(build_codex_full_url(base_url, endpoint.query, *kind));
  } else if (is_full_url || base_is_chat || base_is_messages) {
    url = append_client_query(base_url, endpoint.query);
  } else {
    url = in.adapter.join_url(base_url, endpoint.path);
  }

  // 10. Body conversion.
  bool one_m_context = false;
  const bool claude_code_impersonation =
      responses_to_anthropic && provider.meta && provider.meta->impersonate_claude_code.value_or(false);
  if (responses_to_chat) {
    const auto facts = facts_of(provider);
    const auto cache_key = owned(JsonView(body)["prompt_cache_key"].string());
    if (options.services.codex_history) {
      const std::scoped_lock lock(options.services.codex_history->mutex);
      if (auto restored = options.services.codex_history->history.restore_input(body); restored > 0)
        log::debug("[Codex] Restored or enriched {} cached function call item(s) for Chat upstream",
                   restored);
    }
    codex_model_catalog_lookup(facts, body);
    const auto profile = codex_chat_reasoning_profile(facts, body);
    body = responses_to_chat_request(std::move(body), profile ? &*profile : nullptr);
    const std::optional<std::string_view> fallback =
        options.session_client_provided && options.session_id
            ? std::optional<std::string_view>(*options.session_id)
            : std::nullopt;
    codex_prompt_cache_key_mode(
        facts, body, cache_key ? std::optional<std::string_view>(*cache_key) : std::nullopt, fallback);
  } else if (responses_to_anthropic) {
    codex_model_catalog_lookup(facts_of(provider), body);
    if (provider.meta && provider.meta->max_output_tokens && *provider.meta->max_output_tokens != 0)
      if (auto* object = body.if_object()) (*object)["max_output_tokens"] = *provider.meta->max_output_tokens;
    auto converted = responses_to_anthropic_request(std::move(body), kDefaultAnthropicMaxTokens);
    if (!converted) co_return fail(ProxyError::invalid_request(converted.error().message));
    body = std::move(*converted);
    one_m_context = strip_body_model_1m_suffix(body);
    if (claude_code_impersonation) impersonate_claude_code(body);
    inject_cache_breakpoints(body, OptimizerConfig{true, false, options.optimizer.cache_injection});
  } else if (claude && needs_transform) {
    std::optional<std::string_view> session;
    if (options.session_client_provided && options.session_id) session = *options.session_id;
    auto converted = transform_claude_request(std::move(body), provider, *api_format, session,
                                              options.services.gemini_shadow.get());
    if (!converted) co_return fail(from_transform(converted.error()));
    body = std::move(*converted);
  } else if (needs_transform) {
    body = CO_TRY(in.adapter.convert_request(std::move(body), provider));
  }

  // 11. Codex-side finishing.
  if (codex_family && !responses_to_chat && !responses_to_anthropic && is_xai_responses_upstream(provider)) {
    auto flattened = flatten_namespace_tools(body);
    if (!flattened) co_return fail(from_transform(flattened.error()));
    if (*flattened)
      log::debug("[Codex] Flattened namespace tools for native Responses upstream (provider={})",
                 provider.id);
    const auto configured = codex_config_model(facts_of(provider));
    sanitize_responses_request_for_xai(
        body, provider.id, configured ? std::optional<std::string_view>(*configured) : std::nullopt,
        provider.settings_config);
  }
  if (responses_to_chat && is_moonshot_host(base_url)) {
    if (const auto changed = fix_moonshot_tool_schemas(body); changed > 0)
      log::debug(
          "[Codex] Moved `$ref` siblings into allOf for {} tool schema(s) (Moonshot upstream, provider={})",
          changed, provider.id);
  }

  if (codex_family) sanitize_media(options, body, provider);

  // 12. The final body.
  body = finalize_body(body);
  if (!is_copilot && provider.meta && provider.meta->local_proxy_request_overrides &&
      apply_body_override(body, provider.meta->local_proxy_request_overrides->body))
    body = finalize_body(body);
  const auto final_model = owned(JsonView(body)["model"].string());
  log_cache_trace({app_id(in.app), provider.id, split_path_query(endpoint.path).first,
                   api_format.value_or("native"), options.session_client_provided, body});
  const bool is_streaming = is_streaming_request(endpoint.path, body, in.headers);
  const bool force_identity = needs_transform || responses_to_chat || responses_to_anthropic || is_streaming;

  // 13. Credentials: an account's token in place of its placeholder.
  auto credentials = in.adapter.resolve_credentials(provider);
  std::optional<std::string> chatgpt_account_id;
  bool wants_session_headers = false;
  if (credentials) {
    switch (credentials->strategy) {
      case CredentialStrategy::CopilotToken: {
        if (!accounts) {
          log::error("[Copilot] AppHandle 不可用");
          co_return fail(ProxyError::auth("GitHub Copilot 认证不可用（无 AppHandle）"));
        }
        const auto account = bound_account(provider, "github_copilot");
        auto token = co_await accounts->copilot_token(account);
        if (!token) {
          log::error("[Copilot] 获取 Copilot token 失败 (account={}): {}", account.value_or("default"),
                     token.error());
          co_return fail(ProxyError::auth(fmt::format("GitHub Copilot 认证失败: {}", token.error())));
        }
        credentials->api_key = std::move(*token);
        credentials->access_token.reset();
        log::debug("[Copilot] 成功获取 Copilot token (account={})", account.value_or("default"));
        break;
      }
      case CredentialStrategy::CodexAccount: {
        if (!accounts) {
          log::error("[CodexOAuth] AppHandle 不可用");
          co_return fail(ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));
        }
        auto account = bound_account(provider, "codex_oauth");
        if (!account) account = accounts->default_codex_account();
        if (!account) co_return fail(ProxyError::auth("Codex OAuth 认证失败: 无可用的 ChatGPT 账号"));
        log::debug("[CodexOAuth] 使用指定账号 {} 获取 token", *account);
        auto token = co_await accounts->codex_access_token(*account);
        if (!token) {
          log::error("[CodexOAuth] 获取 access_token 失败: {}", token.error());
          co_return fail(ProxyError::auth(fmt::format("Codex OAuth 认证失败: {}", token.error())));
        }
        credentials->api_key = std::move(*token);
        wants_session_headers = true;
        auto id = accounts->codex_chatgpt_account_id(*account);
        if (!id) co_return fail(ProxyError::auth(fmt::format("Codex OAuth 账号解析失败: {}", id.error())));
        chatgpt_account_id = std::move(*id);
        log::debug("[CodexOAuth] 成功获取 access_token (account={})", *account);
        break;
      }
      case CredentialStrategy::XaiAccount: {
        if (!accounts) co_return fail(ProxyError::auth("xAI OAuth 认证不可用（无 AppHandle）"));
        const auto account = accounts->resolve_xai_account(bound_account(provider, "xai_oauth"));
        Result<std::string, std::string> token = fail(std::string("无可用的 xAI 账号，请登录或重新登录"));
        if (account) token = co_await accounts->xai_access_token(*account);
        if (!token) {
          log::error("[XaiOAuth] 获取 access_token 失败: {}", token.error());
          co_return fail(ProxyError::auth(fmt::format("xAI OAuth 认证失败: {}", token.error())));
        }
        credentials->api_key = std::move(*token);
        credentials->access_token.reset();
        log::debug("[XaiOAuth] 成功获取 access_token (account={})", account.value_or("default"));
        break;
      }
      default: break;
    }
  }
  std::vector<std::string> secrets;
  HeaderList credential_headers;
  if (credentials) {
    if (!credentials->api_key.empty()) secrets.push_back(credentials->api_key);
    if (credentials->access_token && !credentials->access_token->empty() &&
        *credentials->access_token != credentials->api_key)
      secrets.push_back(*credentials->access_token);
    credential_headers = CO_TRY(in.adapter.auth_headers(*credentials));
  }
  if (classification) adjust_copilot_credential_headers(credential_headers, *classification, options.copilot);
  HeaderList sessions;
  if (wants_session_headers && options.session_client_provided && options.session_id)
    sessions = session_headers(*options.session_id);

  // 14. Headers.
  const HeaderFlags flags{
      is_copilot,     codex_official, responses_to_anthropic,   claude_code_impersonation, one_m_context,
      force_identity, api_format,     in.adapter.display_name()};
  const auto parsed_url = Url::parse(url);
  auto headers = assemble_upstream_headers(HeaderInputs{
      in.headers, credential_headers, flags,
      parsed_url && !parsed_url->host.empty() ? std::optional<std::string>(parsed_url->authority())
                                              : std::nullopt,
      user_agent_override(provider, flags), computed_anthropic_beta(in.headers, flags), std::move(sessions)});

  // 15. Body bytes, the last headers, and the placeholder guard.
  std::string bytes;
  if (in.method != "GET" && in.method != "HEAD") bytes = write_json(body);
  if (!net::find_header(headers, "content-type")) headers.push_back({"content-type", "application/json"});
  if (provider.meta) apply_header_overrides(headers, provider, is_copilot);
  if (chatgpt_account_id) set_header(headers, "chatgpt-account-id", *chatgpt_account_id);
  CO_TRY(check_managed_placeholder(url, headers));

  // 16.
  const auto logged_url = secrets.empty() ? format_url_target_for_log(url) : redact_url_for_log(url, secrets);
  log::info("[{}] >>> 请求目标: {} (model={})", in.adapter.display_name(), logged_url,
            final_model.value_or("<none>"));
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] >>> 请求体已准备: bytes={}, hash={} (content omitted)", in.adapter.display_name(),
               bytes.size(), json_digest(&body));

  // 17. Sending.
  const seconds request_timeout =
      options.request_timeout.count() > 0 ? options.request_timeout : seconds(600);
  const seconds first_byte_timeout =
      options.first_byte_timeout.count() > 0 ? options.first_byte_timeout : request_timeout;
  const auto outbound = net::get_upstream_proxy_status();
  const bool socks_proxy = outbound && outbound->size() >= 6 && outbound->starts_with("socks5");
  const bool preserve_case = use_raw_client(in.adapter.display_name(), provider, api_format, is_copilot);
  auto cancel = std::make_shared<Cancel>(in.stop);

  Result<net::HttpResponse, ProxyError> sent = fail(ProxyError::internal("not sent"));
  if (preserve_case && !socks_proxy) {
    net::RawRequest raw{std::string(in.method),    url,      std::move(headers),
                        std::move(bytes),          in.cases, outbound,
                        cancel->source.get_token()};
    auto response = co_await net::send_upstream_request(std::move(raw), request_timeout);
    if (response) {
      sent = std::move(*response);
    } else if (response.error().kind == net::HttpError::Kind::Timeout) {
      sent = fail(ProxyError::timeout(response.error().text));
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
    request.body = std::move(bytes);
    request.stop = cancel->source.get_token();
    if (is_streaming) {
      request.timeout = seconds(86400);
    } else if (options.request_timeout.count() > 0) {
      request.timeout = options.request_timeout;
    }
    const auto client = net::get_global_http_client();
    auto response = co_await within(client.send(std::move(request)),
                                    is_streaming ? first_byte_timeout : seconds(0), cancel->source);
    if (!response) {
      sent = fail(ProxyError::timeout(
          fmt::format("流式响应首包超时: {}s（上游未返回响应头）", first_byte_timeout.count())));
    } else if (*response) {
      sent = std::move(**response);
    } else {
      sent = fail(map_send_error(response->error()));
    }
  }
  if (!sent) co_return fail(std::move(sent.error()));
  net::HttpResponse response = std::move(*sent);

  // 18. The start of the answer.
  if (response.status < 200 || response.status > 299) {
    // A stalled error body must not hold up the failover: it is read within the size and time limits.
    auto text = co_await read_whole(
        *response.body, request_timeout, *cancel,
        fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", request_timeout.count()));
    if (!text) co_return fail(std::move(text.error()));
    auto error = ProxyError::upstream(response.status, decoded_text(response.headers, *text));
    error.upstream_headers = std::move(response.headers);
    co_return fail(std::move(error));
  }
  std::vector<std::string> prefix;
  std::optional<std::string> whole;
  if (is_streaming) {
    const bool prime = !responses_to_anthropic &&
                       api_format == std::optional<std::string>("openai_responses") &&
                       !is_json_content_type(response.headers);
    if (prime) {
      prefix = CO_TRY(co_await prime_responses_stream(*response.body, options.first_byte_timeout, *cancel));
    } else if (options.first_byte_timeout.count() > 0) {
      auto chunk = co_await within(response.body->next(), options.first_byte_timeout, cancel->source);
      if (!chunk)
        co_return fail(ProxyError::timeout(fmt::format(
            "流式响应首包超时: {}s（上游已返回响应头但未返回数据）", options.first_byte_timeout.count())));
      if (!*chunk)
        co_return fail(ProxyError::forward_failed(fmt::format("读取流式响应首包失败: {}", chunk->error())));
      if (!**chunk) co_return fail(ProxyError::forward_failed("流式响应在首包到达前结束"));
      prefix.push_back(std::move(***chunk));
    }
  } else if (options.request_timeout.count() > 0) {
    whole = CO_TRY(co_await read_whole(
        *response.body, options.request_timeout, *cancel,
        fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", options.request_timeout.count())));
  }
  const bool check_anthropic =
      responses_to_anthropic && !(is_streaming && !is_json_content_type(response.headers));
  // A streamed Responses answer that is no JSON went through the start check above.
  const bool check_responses = !responses_to_anthropic &&
                               api_format == std::optional<std::string>("openai_responses") &&
                               !(is_streaming && !is_json_content_type(response.headers));
  if ((check_anthropic || check_responses) && !whole) {
    std::string rest = CO_TRY(co_await read_whole(*response.body, seconds(0), *cancel, ""));
    std::string joined;
    for (auto& piece : prefix) joined += piece;
    prefix.clear();
    whole = joined + rest;
  }
  if (whole && (check_anthropic || check_responses)) {
    const auto text = decoded_text(response.headers, *whole);
    if (check_anthropic) {
      if (auto envelope = anthropic_error_envelope_text(text))
        co_return fail(ProxyError::transform(
            fmt::format("Anthropic upstream returned a 2xx error envelope: {}", *envelope)));
    } else if (auto failure = responses_failure_text(text)) {
      co_return fail(
          ProxyError::transform(fmt::format("Responses upstream returned a 2xx failure: {}", *failure)));
    }
  }
  if (whole) {
    prefix.clear();
    prefix.push_back(std::move(*whole));
  }

  UpstreamResponse out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.cancel = [weak = std::weak_ptr<Cancel>(cancel)] {
    if (const auto alive = weak.lock()) alive->source.request_stop();
  };
  out.body = std::make_unique<ReplayBody>(std::move(prefix), std::move(response.body), std::move(cancel));
  out.api_format = claude ? api_format : std::nullopt;
  out.final_model = final_model;
  out.streaming = is_streaming;
  co_return out;
}

}  // namespace quilvane::proxy
