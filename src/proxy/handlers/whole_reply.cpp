#include "proxy/handlers/whole_reply.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/sse.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/handlers/sse_aggregation.h"
#include "proxy/upstream/trace_logs.h"

namespace quilvane::proxy {

void warn_of_unlabelled_events(const FormatPlan& plan) {
  if (plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiChat) ||
      plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)) {
    log::warn("[Claude] 上游对非流请求返回未标记的 SSE 体（api_format={}），按 SSE 聚合兜底",
              api_format_id(plan.upstream));
  } else if (plan.is(ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat)) {
    log::warn("[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底");
  } else if (plan.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic)) {
    log::warn("[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to aggregation");
  }
}

namespace {

/// A whole body that is not JSON: an event stream that came without its content type is folded into the
/// answer it stands for, in the upstream's format; anything else fails with a description of the body.
Result<Json, ProxyError> fold_unparsed_body(const FormatPlan& plan, std::string_view tag,
                                            const net::HttpHeaders& upstream, std::string_view body,
                                            std::string_view cause) {
  const bool sse = looks_like_sse(body);
  if (plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiChat) ||
      plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)) {
    if (sse) {
      warn_of_unlabelled_events(plan);
      auto folded = plan.upstream == ApiFormat::OpenAiResponses ? aggregate_responses_sse(body)
                                                                : aggregate_chat_sse(body);
      if (!folded) {
        log::error("[Claude] SSE 聚合兜底失败: {}, body_bytes={}", folded.error(), body.size());
        return fail(transform_error_with_body(folded.error(), upstream, body));
      }
      return folded;
    }
  } else if (plan.is(ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat)) {
    if (!sse) {
      log::error("[Codex] 解析 Chat 上游响应失败: {}, body_bytes={}", cause, body.size());
      return fail(parse_error_with_body("Failed to parse upstream chat response", cause, upstream, body));
    }
    warn_of_unlabelled_events(plan);
    auto folded = aggregate_chat_sse(body);
    if (!folded) {
      log::error("[Codex] SSE 聚合兜底失败: {}, body_bytes={}", folded.error(), body.size());
      return fail(transform_error_with_body(folded.error(), upstream, body));
    }
    return folded;
  } else if (plan.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic)) {
    if (!sse) {
      log::error("[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}", cause,
                 body.size());
      return fail(
          parse_error_with_body("Failed to parse upstream anthropic response", cause, upstream, body));
    }
    warn_of_unlabelled_events(plan);
    auto message = aggregate_anthropic_sse(body);
    if (!message) {
      auto error = ProxyError::transform(message.error().message);
      log::error("[Codex] Failed to aggregate Anthropic SSE body: {}", error);
      return fail(std::move(error));
    }
    return std::move(*message);
  }
  // A Gemini body is never read as an event stream.
  log::error("[{}] 解析上游响应失败: {}, body_bytes={}", tag, cause, body.size());
  return fail(parse_error_with_body("Failed to parse upstream response", cause, upstream, body));
}

/// An answer in the client's own format, relayed as it came once it is known to be JSON (or nothing). Its
/// model and usage are read from the index the start check judged it from, else from one scan of its text,
/// and a text the index does not take (a lone UTF-16 half, which reads as U+FFFD here as in a stream) as a
/// tree.
Result<ProxyResponse, ProxyError> relayed_whole_reply(ClientFormat client, const RequestContext& request,
                                                      const UpstreamResponse& upstream, Recording& recording,
                                                      net::HttpHeaders headers, std::string& bytes,
                                                      const IndexedJson* checked) {
  std::optional<TokenUsage> usage;
  std::optional<IndexedJson> read;
  if (!checked)
    if (auto indexed = IndexedJson::read(bytes)) checked = &read.emplace(std::move(*indexed));
  if (checked) {
    recording.name_model(checked->root());
    usage = usage_from_body(client, checked->root());
  } else if (const auto tree = parse_event_json(bytes)) {
    recording.name_model(*tree);
    usage = usage_from_body(client, *tree);
  } else if (!is_blank(bytes)) {
    // An answer of a JSON API that is no JSON (a gateway's HTML page, a body cut short) is no success.
    log::error("[{}] 解析上游响应失败: {}, body_bytes={}", request.display_tag, tree.error(), bytes.size());
    return fail(
        parse_error_with_body("Failed to parse upstream response", tree.error(), upstream.headers, bytes));
  }
  ProxyResponse response;
  response.status = upstream.status;
  response.headers = std::move(headers);
  response.body = std::move(bytes);
  // The answer to a HEAD came without its body, saying how long it is.
  if (response.body.empty())
    if (const auto length = net::find_header(upstream.headers, "content-length"))
      response.head_length = parse_number<std::uint64_t>(trim(*length));
  recording.write(std::move(usage), std::nullopt, request.elapsed_ms());
  return response;
}

}  // namespace

Task<Result<ProxyResponse, ProxyError>> reply_with_body(ClientFormat client, RequestContext& request,
                                                        ForwardSuccess served, const RequestFacts& facts,
                                                        Recording& recording, const FormatPlan& plan,
                                                        GeminiShadowTarget shadow) {
  const bool reshaped = reshapes(plan);
  // An answer the start check indexed was read whole and its coding undone there: its body is left unread.
  const std::shared_ptr<CheckedAnswer> checked = std::move(served.response.checked);
  auto bytes =
      checked ? Result<std::string, ProxyError>() : co_await read_upstream_body(*served.response.body);
  served.connection.release();
  if (!bytes) co_return fail(std::move(bytes).error());
  std::string& text = checked ? checked->text : *bytes;
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] 已接收上游响应体: status={}, bytes={}, headers={}", request.display_tag,
               served.response.status, text.size(), logged_headers_text(served.response.headers));
  net::HttpHeaders headers = upstream_headers_for_client(served.response.headers, reshaped);
  bool decoded = false;
  if (!checked) decoded = CO_TRY(decode_upstream_body_or_fail(served.response.headers, text));
  if (decoded)
    std::erase_if(headers, [](const net::HttpHeader& header) { return header.name == "content-encoding"; });

  if (!reshaped)
    co_return relayed_whole_reply(client, request, served.response, recording, std::move(headers), text,
                                  checked ? &*checked->index : nullptr);
  // A UTF-16 half without its partner reads as U+FFFD here as in a stream, so that one odd character does not
  // cost the whole answer. The start check has read most answers already.
  auto parsed =
      served.response.whole ? JsonResult<Json>(std::move(*served.response.whole)) : parse_event_json(text);
  if (!parsed) {
    auto folded =
        fold_unparsed_body(plan, request.display_tag, served.response.headers, text, parsed.error());
    if (!folded) co_return fail(std::move(folded).error());
    parsed = std::move(*folded);
  }
  Json converted = CO_TRY(
      convert_whole_answer(plan, client, std::move(*parsed), facts, shadow, request.display_tag, recording));
  co_return converted_whole_reply(client, request, recording, served.response.status, std::move(headers),
                                  converted);
}

Result<Json, ProxyError> convert_whole_answer(const FormatPlan& plan, ClientFormat client, Json answer,
                                              const RequestFacts& facts, const GeminiShadowTarget& shadow,
                                              std::string_view tag, Recording& recording) {
  // What the upstream says it used is recorded even when its answer cannot be converted.
  const ClientFormat upstream = client_format_of(plan.upstream);
  auto upstream_usage = usage_as_counted_by(client, upstream, usage_from_body(upstream, answer));
  auto converted = convert_whole_body(plan, std::move(answer), facts, shadow);
  if (!converted) {
    log::error("[{}] 转换响应失败: {}", tag, converted.error());
    recording.upstream_usage = std::move(upstream_usage);
    return fail(std::move(converted).error());
  }
  return converted;
}

ProxyResponse converted_whole_reply(ClientFormat client, const RequestContext& request, Recording& recording,
                                    unsigned status, net::HttpHeaders headers, const Json& answer) {
  recording.name_model(answer);
  recording.write(usage_from_body(client, answer), std::nullopt, request.elapsed_ms(), true);
  ProxyResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.headers.push_back({"content-type", "application/json"});
  response.body = write_json(answer);
  return response;
}

}  // namespace quilvane::proxy
