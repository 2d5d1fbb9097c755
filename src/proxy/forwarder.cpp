#include "proxy/forwarder.h"

#include <functional>

#include "base/json_lone_surrogates.h"
#include "base/log.h"
#include "convert/codex_provider_kind.h"
#include "model/provider_checks.h"
#include "proxy/optimizers/bedrock_optimizers.h"
#include "proxy/optimizers/media_fallback.h"
#include "proxy/optimizers/thinking_rectifier.h"
#include "proxy/routing/circuit_breaker.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/routing/failure_summary.h"
#include "proxy/routing/provider_router.h"
#include "proxy/upstream/attempt.h"

namespace quilvane::proxy {
namespace {

using Kind = ProxyError::Kind;

/// A half-open probe that leaves the loop unreported goes back to its breaker.
struct ProbeGuard {
  std::shared_ptr<CircuitBreaker> breaker;
  bool held = false;

  ProbeGuard() = default;
  ProbeGuard(const ProbeGuard&) = delete;
  ~ProbeGuard() { give_back(); }
  void give_back() {
    if (held && breaker) breaker->release_half_open_permit();
    held = false;
  }
};

/// Whether an error could be the provider refusing the request's media; `request_has_media` then decides on
/// the body, which only this rare case pays to walk.
bool may_retry_without_media(const RequestForwarder& options, ApiFormat client, const ProxyError& error) {
  if (client == ApiFormat::GeminiNative) return false;
  if (!options.rectifier.enabled || !options.rectifier.request_media_fallback) return false;
  if (!error.is(Kind::UpstreamError) || !error.body) return false;
  if (error.status != 400 && error.status != 415 && error.status != 422 && error.status != 501) return false;
  return is_media_refusal(*error.body);
}

/// The one repair a rejected request may be retried with on the same provider.
enum class Repair { Media, ThinkingSignature, ThinkingBudget };

/// The repair as the status line names it.
std::string_view repair_label(Repair repair) {
  switch (repair) {
    case Repair::Media: return "media 降级";
    case Repair::ThinkingSignature: return "整流";
    case Repair::ThinkingBudget: return "budget 整流";
  }
  return "";
}

bool moves_on_after_retry(const ProxyError& error) {
  return error.is(Kind::ForwardFailed) || error.is(Kind::Timeout) ||
         (error.is(Kind::UpstreamError) && error.status >= 500);
}

class ProviderLoop {
 public:
  ProviderLoop(const RequestForwarder& options, ForwardRequest& request, const UpstreamAdapter& adapter)
      : options_(options),
        request_(request),
        adapter_(adapter),
        app_tag_(app_id(request.app)),
        status_(*options.services.status),
        router_(*options.services.router) {}

  Task<ForwardResult> run();

 private:
  Task<Result<UpstreamResponse, ProxyError>> send(const std::shared_ptr<const Provider>& record, Json body,
                                                  bool hold_start, const JsonIndex* index) {
    const Provider& provider = *record;
    const AttemptInput input{
        adapter_,
        options_,
        request_.app,
        request_.client,
        request_.method,
        provider,
        request_.path,
        request_.headers,
        request_.header_cases,
        request_.stop,
        request_.body_text ? request_.body_text->size() : 0,
        &report_,
        hold_start,
        index,
        index ? std::span<const JsonIndexEdit>(index_edits_) : std::span<const JsonIndexEdit>(),
        &record,
        request_.lone_surrogates};
    co_return co_await send_to_provider(input, std::move(body));
  }

  /// The request ends with this provider's error; the breaker is not told.
  ForwardFailure stop(ProxyError error, std::shared_ptr<const Provider> provider, ProbeGuard& probe) {
    probe.give_back();
    attempts_.push_back(failed_attempt(provider->name, error));
    status_.request_failed(error.text(), {"failed", std::move(attempts_)});
    return {std::move(error), std::move(provider), report_};
  }

  Task<> give_up(const Provider& provider, ProbeGuard& probe, const ProxyError& error) {
    probe.held = false;
    if (first_failed_.empty()) first_failed_ = provider.id;
    // The client is answered with the request's own failure; the breaker's count is the proxy's own, and
    // its health row goes through the database's writer, which holds what it cannot write yet.
    (void)co_await router_.record_result(request_.app, provider.id, probe.breaker != nullptr && probe_flag_,
                                         false, error.text(), error.told);
  }

  Task<ForwardSuccess> succeed(UpstreamResponse response, std::shared_ptr<const Provider> served,
                               ProbeGuard& probe);

  /// Whether the provider may be tried now: a lone provider is tried whatever its breaker says.
  Task<bool> admit(const Provider& provider, bool single_provider, ProbeGuard& probe);

  /// What a rejected request is tried again with on the same provider, or that the request ends here.
  struct RepairPlan {
    std::optional<Repair> repair;
    Json body;
    /// The error is the client's to see: no other provider would answer it otherwise.
    bool stop = false;
  };
  RepairPlan plan_repair(const Provider& provider, const ProxyError& error);
  /// The repair of the thinking blocks an Anthropic provider refused, where the refusal asks for one.
  RepairPlan plan_thinking_repair(const ProxyError& error, const std::function<Json&()>& sent_body);

  /// What one failed attempt leaves: the failure the request ends with when every provider fails.
  struct LastFailure {
    std::optional<ProxyError> error;
    std::shared_ptr<const Provider> provider;
    AttemptReport report;
  };
  /// Counts the failure against the provider and keeps it as the request's latest.
  Task<> move_on(const std::shared_ptr<const Provider>& served, ProbeGuard& probe, ProxyError error,
                 std::string status_text, LastFailure& last);
  /// The repaired request's one retry on the same provider: its answer, the end of the request, or nothing
  /// when the next provider is to be asked.
  Task<std::optional<ForwardResult>> retry_repaired(const std::shared_ptr<const Provider>& served,
                                                    ProbeGuard& probe, RepairPlan plan, bool hold_start,
                                                    LastFailure& last);
  /// The request's answer when no provider served it.
  ForwardResult all_failed(std::uint64_t attempts, LastFailure last);

  /// The client's body for one more attempt: the parsed tree the first time, the text parsed again after
  /// (and the first time too, where the route read it as an index).
  Json fresh_body() {
    if (!body_taken_ && !request_.body_index) {
      body_taken_ = true;
      return std::move(request_.body);
    }
    body_taken_ = true;
    if (!request_.body_text) return Json();
    return parse_json_keeping_lone_surrogates(*request_.body_text,
                                              document_storage(request_.body_text->size()))
        .value_or(Json());
  }

  bool optimizes(const Provider& provider) const {
    return options_.optimizer.enabled && provider_uses_bedrock(provider) &&
           (options_.optimizer.thinking_optimizer || options_.optimizer.cache_injection);
  }

  /// The client's index for the first attempt, with what the optimisers change of it as its edits; the
  /// attempt then makes a tree of it only if one of its own steps needs one.
  const JsonIndex* first_index(const Provider& provider) {
    if (body_taken_ || !request_.body_index) return nullptr;
    body_taken_ = true;
    if (optimizes(provider)) index_edits_ = bedrock_optimizer_edits(*request_.body_index, options_.optimizer);
    return request_.body_index.get();
  }

  /// The body as this provider is sent it, before the attempt's own steps.
  Json working_body(const Provider& provider) {
    Json working = fresh_body();
    if (optimizes(provider)) optimize_for_bedrock(working, options_.optimizer);
    return working;
  }

  const RequestForwarder& options_;
  ForwardRequest& request_;
  const UpstreamAdapter& adapter_;
  const std::string_view app_tag_;
  StatusBoard& status_;
  ProviderRouter& router_;
  bool probe_flag_ = false;
  bool body_taken_ = false;
  /// What the optimisers change of the client's index, for the attempt that writes from it.
  std::vector<JsonIndexEdit> index_edits_;
  /// The first provider this request gave up on, when one was.
  std::string first_failed_;
  /// Of the latest attempt.
  AttemptReport report_;
  /// Each provider's failed attempt, for the status to tell why the request failed.
  std::vector<FailedAttempt> attempts_;
};

Task<ForwardSuccess> ProviderLoop::succeed(UpstreamResponse response, std::shared_ptr<const Provider> served,
                                           ProbeGuard& probe) {
  const Provider& provider = *served;
  // Counted when the reply knows how the answer ended: a start that went well may still break off. A
  // half-open probe stays taken until then.
  auto breaker = probe.breaker ? probe.breaker : co_await router_.breaker(request_.app, provider.id);
  const bool held = probe.held && probe_flag_;
  probe.held = false;
  // The proxy's success counters and the failover switch wait for it too: an answer that breaks off after
  // its head neither counts as served nor makes its provider current.
  auto outcome = std::make_shared<ProviderOutcome>(
      options_.services, std::move(breaker),
      ProviderOutcome::Served{request_.app, provider.id, provider.name,
                              provider.id != options_.current_provider_id, first_failed_},
      held);
  co_return ForwardSuccess{std::move(response), std::move(served), {}, std::move(outcome)};
}

Task<bool> ProviderLoop::admit(const Provider& provider, bool single_provider, ProbeGuard& probe) {
  probe_flag_ = false;
  if (single_provider) co_return true;
  auto breaker = co_await router_.breaker(request_.app, provider.id);
  const auto admission = breaker->allow_request();
  if (!admission.allowed) co_return false;
  probe.breaker = std::move(breaker);
  probe.held = admission.probe;
  probe_flag_ = admission.probe;
  co_return true;
}

ProviderLoop::RepairPlan ProviderLoop::plan_repair(const Provider& provider, const ProxyError& error) {
  if (!options_.rectifier.enabled) return {};
  // What a repair starts from: the body as this provider was sent it, made again only when one may apply.
  std::optional<Json> sent;
  const std::function<Json&()> sent_body = [&]() -> Json& {
    if (!sent) sent = working_body(provider);
    return *sent;
  };
  if (may_retry_without_media(options_, request_.client, error) && request_has_media(sent_body())) {
    Json copy = sent_body();
    if (const auto replaced = replace_unsupported_media(copy); replaced > 0) {
      log::info(
          "[{}] [Media] Upstream rejected image input; retrying provider={} model={} with {} image "
          "block(s) "
          "replaced by {}",
          app_tag_, provider.id, JsonView(sent_body())["model"].text(), replaced, kUnsupportedImage);
      return {Repair::Media, std::move(copy)};
    }
  }
  const auto mode = auth_mode(request_.app, provider);
  if (mode != AuthMode::AnthropicKey && mode != AuthMode::AnthropicBearerOnly) return {};
  return plan_thinking_repair(error, sent_body);
}

ProviderLoop::RepairPlan ProviderLoop::plan_thinking_repair(const ProxyError& error,
                                                            const std::function<Json&()>& sent_body) {
  const auto message = error_message_text(error);
  bool signature_held = false;
  if (should_rectify_thinking_signature(message, options_.rectifier)) {
    signature_held = true;
    const auto fixed = rectify_thinking_signature(sent_body());
    if (fixed.changed) {
      log::info(
          "[{}] [RECT-001] thinking 签名整流器触发, 移除 {} thinking blocks, {} redacted_thinking "
          "blocks, {} "
          "signature fields",
          app_tag_, fixed.thinking_blocks_removed, fixed.redacted_thinking_blocks_removed,
          fixed.signature_fields_removed);
      return {Repair::ThinkingSignature, std::move(sent_body())};
    }
    log::warn(
        "[{}] [RECT-006] thinking 签名整流器触发但无可整流内容，继续检查 budget；若 budget "
        "也未命中则按客户端错误返回",
        app_tag_);
  }
  if (should_rectify_thinking_budget(message, options_.rectifier)) {
    const auto fixed = rectify_thinking_budget(sent_body());
    if (!fixed.changed) {
      log::warn("[{}] [RECT-014] budget 整流器触发但无可整流内容，不做无意义重试", app_tag_);
      return {std::nullopt, Json(), true};
    }
    log::info("[{}] [RECT-010] thinking budget 整流器触发, before={}, after={}", app_tag_,
              fixed.before.printed(), fixed.after.printed());
    return {Repair::ThinkingBudget, std::move(sent_body())};
  }
  return {std::nullopt, Json(), signature_held};
}

Task<> ProviderLoop::move_on(const std::shared_ptr<const Provider>& served, ProbeGuard& probe,
                             ProxyError error, std::string status_text, LastFailure& last) {
  co_await give_up(*served, probe, error);
  attempts_.push_back(failed_attempt(served->name, error));
  status_.provider_failed(status_text);
  last = {std::move(error), served, report_};
}

Task<std::optional<ForwardResult>> ProviderLoop::retry_repaired(const std::shared_ptr<const Provider>& served,
                                                                ProbeGuard& probe, RepairPlan plan,
                                                                bool hold_start, LastFailure& last) {
  const Provider& provider = *served;
  const Repair repair = *plan.repair;
  auto retried = co_await send(served, std::move(plan.body), hold_start, nullptr);
  const bool media = repair == Repair::Media;
  const bool budget = repair == Repair::ThinkingBudget;
  if (retried) {
    if (media) {
      log::info("[{}] [Media] Unsupported-image retry succeeded", app_tag_);
    } else if (budget) {
      log::info("[{}] [RECT-011] budget 整流重试成功", app_tag_);
    } else {
      log::info("[{}] [RECT-002] 整流重试成功", app_tag_);
    }
    co_return co_await succeed(std::move(*retried), served, probe);
  }
  ProxyError retry_error = std::move(retried.error());
  if (media) {
    log::warn("[{}] [Media] Unsupported-image retry still failed: {}", app_tag_, retry_error);
  } else if (budget) {
    log::warn("[{}] [RECT-012] budget 整流重试仍失败: {}", app_tag_, retry_error);
  } else {
    log::warn("[{}] [RECT-003] 整流重试仍失败: {}", app_tag_, retry_error);
  }
  if (request_.stop.stop_requested() || !moves_on_after_retry(retry_error))
    co_return fail(stop(std::move(retry_error), served, probe));
  std::string status_text =
      fmt::format("Provider {} {}重试失败: {}", provider.name, repair_label(repair), retry_error.text());
  co_await move_on(served, probe, std::move(retry_error), std::move(status_text), last);
  co_return std::nullopt;
}

ForwardResult ProviderLoop::all_failed(std::uint64_t attempts, LastFailure last) {
  if (attempts == 0) {
    status_.request_failed("所有供应商暂时不可用（熔断器限制）", {"breakers_open", {}});
    return fail(ForwardFailure{ProxyError::make(Kind::NoAvailableProvider), nullptr});
  }
  status_.request_failed("所有供应商都失败", {"all_failed", std::move(attempts_)});
  if (const auto line = all_failed_line(attempts, request_.chain.size(), last.error))
    log::warn("[{}] [{}] {}", app_tag_, line->first, line->second);
  return fail(ForwardFailure{last.error ? std::move(*last.error) : ProxyError::make(Kind::MaxRetriesExceeded),
                             std::move(last.provider), std::move(last.report)});
}

Task<ForwardResult> ProviderLoop::run() {
  auto& chain = request_.chain;
  if (chain.empty()) co_return fail(ForwardFailure{ProxyError::make(Kind::NoAvailableProvider), nullptr});
  std::uint64_t attempts = 0;
  LastFailure last;
  const bool single_provider = chain.size() == 1;
  // A repair or the next provider needs the request again once the first attempt has taken the tree.
  if (!request_.body_text && (!single_provider || options_.rectifier.enabled))
    request_.body_text = std::make_shared<const std::string>(write_json(request_.body));

  for (std::size_t index = 0; index < chain.size(); ++index) {
    const std::shared_ptr<const Provider>& served = chain[index];
    const Provider& provider = *served;
    if (attempts >= options_.attempt_limit) {
      log::warn("[{}] 已达最大尝试次数上限 ({}/{}), 停止故障转移", app_tag_, attempts,
                options_.attempt_limit);
      break;
    }
    ProbeGuard probe;
    if (!co_await admit(provider, single_provider, probe)) continue;

    ++attempts;
    report_ = {};
    status_.trying(provider.id, provider.name);
    // A stream's start is held back from a streaming client only while a failure of it would send the
    // request on; a client that waits for the whole answer loses nothing by it.
    const bool hold_start =
        !request_.client_streams || (attempts < options_.attempt_limit && index + 1 < chain.size());
    const JsonIndex* indexed = first_index(provider);
    auto result = co_await send(served, indexed ? Json() : working_body(provider), hold_start, indexed);
    if (result) co_return co_await succeed(std::move(*result), served, probe);
    ProxyError error = std::move(result.error());

    // The client has gone: nothing is counted against the provider.
    if (request_.stop.stop_requested()) co_return fail(stop(std::move(error), served, probe));

    RepairPlan plan = plan_repair(provider, error);
    if (plan.stop) co_return fail(stop(std::move(error), served, probe));
    if (!plan.repair) {
      if (is_non_retryable_error(error, provider)) co_return fail(stop(std::move(error), served, probe));
      std::string status_text = fmt::format("Provider {} 失败: {}", provider.name, error.text());
      const auto [code, line] = provider_failure_line(provider.name, attempts, chain.size(), error);
      co_await move_on(served, probe, std::move(error), std::move(status_text), last);
      log::warn("[{}] [{}] {}", app_tag_, code, line);
      continue;
    }
    // One repair retry on the same provider.
    if (auto ended = co_await retry_repaired(served, probe, std::move(plan), hold_start, last))
      co_return std::move(*ended);
  }
  co_return all_failed(attempts, std::move(last));
}

}  // namespace

namespace {

Task<> failover_switch_task(std::shared_ptr<FailoverSwitchManager> manager, AppType app,
                            std::string provider_id, std::string provider_name) {
  // Sent on its own after the answer, which nobody waits for: its failure is logged.
  const std::string name = provider_name;
  auto switched =
      co_await manager->switch_provider_after_failover(app, std::move(provider_id), std::move(provider_name));
  if (!switched) log::warn("[Failover] {} 切换到 {} 失败: {}", app_id(app), name, switched.error());
}

}  // namespace

ProviderOutcome::ProviderOutcome(const ForwarderServices& services, std::shared_ptr<CircuitBreaker> breaker,
                                 Served served, bool probe)
    : router_(services.router),
      breaker_(std::move(breaker)),
      status_(services.status),
      failover_(services.failover),
      served_(std::move(served)),
      probe_(probe) {}

ProviderOutcome::~ProviderOutcome() { succeeded(); }

void ProviderOutcome::succeeded() { report(true, std::nullopt); }

void ProviderOutcome::failed(std::string error, std::optional<FailureTold> told) {
  if (!reported_)
    log::warn("[{}] Provider {} 的回答在开始之后失败: {}", served_.app, served_.provider_id, error);
  report(false, std::move(error), std::move(told));
}

void ProviderOutcome::abandoned() {
  if (reported_) return;
  reported_ = true;
  if (probe_ && breaker_) breaker_->release_half_open_permit();
}

void ProviderOutcome::report(bool success, std::optional<std::string> error,
                             std::optional<FailureTold> told) {
  if (reported_) return;
  reported_ = true;
  if (status_) {
    if (success) {
      status_->succeeded(app_id(served_.app), served_.provider_id, served_.provider_name, served_.failover);
    } else {
      status_->request_failed(
          fmt::format("Provider {} 失败: {}", served_.provider_name, error.value_or("")),
          {"broke_off",
           {{served_.provider_name, "other", 0, shorten(english_proxy_message(error.value_or(""))), told}}});
    }
  }
  if (success && failover_) {
    // A provider that answers after another failed is made current, which the switch tells; one that is
    // current already has nothing to switch, and the failure it saved is told on its own, each time.
    if (served_.failover) {
      spawn(failover_switch_task(failover_, served_.app, served_.provider_id, served_.provider_name));
    } else if (!served_.saved_from.empty()) {
      failover_->tell_saved(served_.app, served_.saved_from, served_.provider_id);
    }
  }
  if (router_ && breaker_)
    router_->record_outcome(*breaker_, served_.app, served_.provider_id, probe_, success, std::move(error),
                            std::move(told));
}

ActiveConnectionGuard::ActiveConnectionGuard(std::shared_ptr<StatusBoard> status)
    : status_(std::move(status)) {}

ActiveConnectionGuard::~ActiveConnectionGuard() { release(); }

void ActiveConnectionGuard::release() {
  if (auto status = std::move(status_)) status->request_finished();
}

RequestForwarder RequestForwarder::for_app(ForwarderServices services, const AppProxyConfig& config) {
  RequestForwarder forwarder;
  forwarder.services = std::move(services);
  if (config.auto_failover_enabled) {
    forwarder.attempt_limit = config.max_retries + 1;
    forwarder.request_timeout = std::chrono::seconds(config.non_streaming_timeout);
    forwarder.first_byte_timeout = std::chrono::seconds(config.streaming_first_byte_timeout);
    forwarder.stream_idle_timeout = std::chrono::seconds(config.streaming_idle_timeout);
  }
  return forwarder;
}

std::string decompressed_body_limit_message(std::uint64_t limit) {
  return fmt::format("decompressed body exceeds {} bytes", limit);
}

bool is_non_retryable_error(const ProxyError& error, const Provider& provider) {
  if (is_codex_official_provider(provider)) return true;
  if (is_xai_oauth_provider(provider) && error.is(Kind::AuthError)) return true;
  switch (error.kind) {
    case Kind::ForwardFailed:
    case Kind::ProviderUnhealthy:
    case Kind::ConfigError:
    case Kind::TransformError:
    case Kind::Timeout:
    case Kind::StreamIdleTimeout:
    case Kind::AuthError: return false;
    case Kind::UpstreamError:
      return error.status == 400 || error.status == 405 || error.status == 406 || error.status == 413 ||
             error.status == 414 || error.status == 415 || error.status == 422 || error.status == 501;
    default: return true;
  }
}

Task<ForwardResult> forward_request(const RequestForwarder& options, ForwardRequest request) {
  options.services.status->request_accepted();
  ActiveConnectionGuard connection(options.services.status);
  auto adapter = adapter_for_app(request.app);
  if (!adapter) co_return fail(ForwardFailure{std::move(adapter.error()), nullptr});
  ProviderLoop loop(options, request, **adapter);
  auto result = co_await loop.run();
  if (!result) co_return result;
  result->connection = std::move(connection);
  co_return result;
}

}  // namespace quilvane::proxy
