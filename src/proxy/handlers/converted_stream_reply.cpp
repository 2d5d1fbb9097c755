#include "proxy/handlers/converted_stream_reply.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/sse.h"
#include "convert/stream_events.h"
#include "net/content_encoding.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/handlers/sse_aggregation.h"
#include "proxy/handlers/whole_reply.h"

namespace quilvane::proxy {
namespace {

/// The app's limit on a whole answer, held for one that streams while its failover is on: when it runs out
/// the upstream is stopped, and the read that was under way is a timeout.
class ReadLimit {
 public:
  ReadLimit(std::uint32_t seconds, std::stop_source upstream) : seconds_(seconds) {
    if (seconds == 0) return;
    spawn([](std::chrono::seconds limit, std::stop_token done, std::stop_source upstream,
             std::shared_ptr<bool> flag) -> Task<> {
      if (!co_await sleep_for(limit, done)) co_return;
      *flag = true;
      upstream.request_stop();
    }(std::chrono::seconds(seconds), done_.get_token(), std::move(upstream), timed_out_));
  }
  ReadLimit(const ReadLimit&) = delete;
  ReadLimit& operator=(const ReadLimit&) = delete;
  ~ReadLimit() { done_.request_stop(); }

  /// The read is over: a timeout where the limit ran out first.
  Result<void, ProxyError> end() {
    done_.request_stop();
    if (!*timed_out_) return {};
    return fail(
        ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", seconds_)));
  }

 private:
  std::uint32_t seconds_;
  std::stop_source done_;
  std::shared_ptr<bool> timed_out_ = std::make_shared<bool>(false);
};

/// The response of the last event of a Responses event text, as the format's table reads its events: none
/// where the events stop short of it, a failure where they report one.
Result<std::optional<Json>, ProxyError> completed_response(std::string_view events) {
  SseReader reader;
  reader.append(events);
  reader.append("\n\n");
  std::optional<Json> completed;
  while (const auto block = reader.next()) {
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data) continue;
    auto data = parse_event_json(*fields.data);
    if (!data) continue;
    const JsonView event(*data);
    switch (read_stream_event(ApiFormat::OpenAiResponses, fields.event, event).role) {
      case EventRole::Terminal:
        if (const auto* response = event["response"].get()) completed = *response;
        break;
      case EventRole::Error:
        return fail(stream_error_failure(error_message_of(ClientFormat::Responses, event)));
      default: break;
    }
  }
  return completed;
}

/// The one reply that a converted event stream in the client's format stands for.
Result<Json, ProxyError> fold_client_events(ClientFormat client, std::string_view tag,
                                            std::string_view events, std::size_t body_bytes) {
  if (client != ClientFormat::Anthropic) {
    auto response = TRY(completed_response(events));
    if (!response) return fail(ProxyError::transform("upstream stream ended without a completed response"));
    return std::move(*response);
  }
  auto message = aggregate_anthropic_sse(events);
  if (!message) {
    log::error("[{}] SSE 聚合兜底失败: {}, body_bytes={}", tag, message.error().message, body_bytes);
    return fail(ProxyError::transform(message.error().message));
  }
  return std::move(*message);
}

/// A Responses stream converted into Anthropic events as it arrives, then folded.
Task<Result<Json, ProxyError>> fold_as_it_comes(ForwardSuccess& served, const RequestFacts& facts,
                                                ReadLimit& limit) {
  auto events = co_await collect_responses_sse_as_anthropic_text(
      *served.response.body, facts.client_tools().web_search_tool, facts.client_tools().web_search_max_uses,
      kMaxUpstreamBody);
  served.connection.release();
  CO_TRY(limit.end());
  if (!events) co_return fail(std::move(events).error());
  auto message = aggregate_anthropic_sse(*events);
  if (!message) co_return fail(ProxyError::transform(message.error().message));
  co_return std::move(*message);
}

/// The whole stream, read within the limits and decoded.
Task<Result<std::string, ProxyError>> read_whole_stream(ForwardSuccess& served, ReadLimit& limit) {
  auto bytes = co_await read_upstream_body(*served.response.body);
  served.connection.release();
  CO_TRY(limit.end());
  if (!bytes) co_return fail(std::move(bytes).error());
  CO_TRY(decode_upstream_body_or_fail(served.response.headers, *bytes));
  co_return std::move(*bytes);
}

/// The upstream's own events, watched for their end (one that stops short of it is no answer), through the
/// converter a streaming client would have had.
Result<std::string, ProxyError> converted_events(const FormatPlan& plan, const RequestFacts& facts,
                                                 const GeminiShadowTarget& shadow, std::string_view bytes) {
  StreamUsageReader upstream(client_format_of(plan.upstream));
  upstream.feed(bytes);
  upstream.finish();
  if (upstream.ending() == StreamEnding::Open) return fail(stream_cut_failure(plan.upstream));
  if (upstream.ending() == StreamEnding::Failed) return fail(stream_error_failure(upstream.failure()));
  std::string events;
  auto converter = make_stream_converter(plan, facts, shadow);
  converter->feed(bytes, events);
  converter->finish(events);
  return events;
}

/// A whole stream converted into the client's events, then folded into the one reply they stand for.
Task<Result<Json, ProxyError>> convert_then_fold(ClientFormat client, std::string_view tag,
                                                 const FormatPlan& plan, const RequestFacts& facts,
                                                 const GeminiShadowTarget& shadow, std::string bytes) {
  const std::size_t body_bytes = bytes.size();
  std::string events;
  if (plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)) {
    auto decoded = net::body_from_chunks({std::move(bytes)});
    events = CO_TRY(co_await collect_responses_sse_as_anthropic_text(
        *decoded, facts.client_tools().web_search_tool, facts.client_tools().web_search_max_uses,
        kMaxUpstreamBody));
  } else {
    events = CO_TRY(converted_events(plan, facts, shadow, bytes));
  }
  co_return fold_client_events(client, tag, events, body_bytes);
}

}  // namespace

Task<Result<ProxyResponse, ProxyError>> aggregate_converted_stream(
    ClientFormat client, RequestContext& request, ForwardSuccess served, const RequestFacts& facts,
    const GeminiShadowTarget& shadow, Recording& recording, const FormatPlan& plan) {
  const bool from_responses = plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses);
  const bool chatgpt = plan.vendor == Vendor::ChatGptAccount;
  // The use limit is kept by the converter as the events pass, which a coded body would hide from it.
  const auto coding = net::content_encoding_of_headers(served.response.headers);
  if (coding && from_responses && facts.client_tools().web_search_max_uses && chatgpt) {
    co_return fail(ProxyError::transform(fmt::format(
        "Cannot enforce Anthropic WebSearch max_uses on a compressed Codex SSE response ({})", *coding)));
  }
  if (const auto type = response_content_type(served.response.headers);
      !type || !starts_with_ignore_case(trim(*type), "text/event-stream"))
    warn_of_unlabelled_events(plan);
  ReadLimit limit(request.app_config.non_streaming_timeout, facts.upstream_stop);
  // A ChatGPT account's stream with no search limit to keep is folded as Responses events and converted
  // whole; other Responses streams go through the converter a streaming client would have had.
  const bool fold_responses = from_responses && chatgpt && !facts.client_tools().web_search_max_uses;
  std::optional<Json> reply;
  if (from_responses && !coding && !fold_responses) {
    reply = CO_TRY(co_await fold_as_it_comes(served, facts, limit));
  } else {
    std::string bytes = CO_TRY(co_await read_whole_stream(served, limit));
    if (fold_responses) {
      Json folded = CO_TRY(aggregate_responses_sse(bytes));
      reply = CO_TRY(convert_whole_answer(plan, client, std::move(folded), facts, shadow, request.display_tag,
                                          recording));
    } else {
      reply = CO_TRY(
          co_await convert_then_fold(client, request.display_tag, plan, facts, shadow, std::move(bytes)));
    }
  }
  recording.base.streaming = false;
  co_return converted_whole_reply(client, request, recording, served.response.status,
                                  upstream_headers_for_client(served.response.headers, true), *reply);
}

}  // namespace quilvane::proxy
