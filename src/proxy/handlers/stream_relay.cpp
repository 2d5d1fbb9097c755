#include "proxy/handlers/stream_relay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_events.h"
#include "convert/responses_events.h"
#include "convert/stream_events.h"
#include "net/content_encoding.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/sse_passthrough.h"
#include "proxy/upstream/trace_logs.h"

namespace quilvane::proxy {
namespace {

bool is_event_stream(const net::HttpHeaders& headers) {
  const auto type = response_content_type(headers);
  return type && starts_with_ignore_case(trim(*type), "text/event-stream");
}

/// The event that tells a client of a converted stream that the upstream broke off before its end.
std::string cut_event(ClientFormat client, std::string_view words) {
  std::string out;
  if (client == ClientFormat::Responses) {
    responses_events::response_failed(
        out, Json(JsonObject{{"object", "response"},
                             {"status", "failed"},
                             {"error", JsonObject{{"code", "stream_truncated"}, {"message", words}}}}));
  } else {
    AnthropicEventWriter().fail(out, words, "stream_truncated");
  }
  return out;
}

/// The event that tells a client of a stream relayed as it came that the answer never began (the provider
/// fell silent after its head, sent a page, text or an error object, or dropped the connection), where the
/// head had gone out before the start was seen: in the client's own format, with the status the client
/// would have been answered with before the head, and never the provider's raw bytes.
std::string start_failed_event(ClientFormat client, unsigned status, std::string_view words) {
  std::string out;
  const bool timeout = status == 504;
  switch (client) {
    case ClientFormat::Anthropic: AnthropicEventWriter().fail(out, words, "api_error"); break;
    case ClientFormat::Responses:
      responses_events::response_failed(
          out, Json(JsonObject{{"object", "response"},
                               {"status", "failed"},
                               {"error", JsonObject{{"code", timeout ? "timeout" : "server_error"},
                                                    {"message", words}}}}));
      break;
    case ClientFormat::Chat:
      out = "data: ";
      append_json(
          out, Json(JsonObject{
                   {"error", JsonObject{{"message", words}, {"type", "upstream_error"}, {"code", status}}}}));
      out += "\n\n";
      break;
    case ClientFormat::Gemini:
      out = "data: ";
      append_json(
          out,
          Json(JsonObject{{"error", JsonObject{{"code", status},
                                               {"message", words},
                                               {"status", timeout ? "DEADLINE_EXCEEDED" : "UNAVAILABLE"}}}}));
      out += "\n\n";
      break;
  }
  return out;
}

/// The client's side of a streamed reply: upstream chunks, converted when the formats differ, with the
/// usage read on the way. Pulled by the server one chunk at a time; when it goes, the upstream transfer
/// and the active-connection count go with it, and the request's row is written once: a success for a
/// stream whose end event reached the client, however the connection ends after it. An upstream that breaks
/// off, falls silent, sends an event beyond the limit or stops short of its end is a failure row with the
/// usage so far; the client then gets an error event in its format, or, where nothing is converted, a cut
/// connection. An error event the client was given is a 502 with the upstream's error, even when the client
/// hangs up before the upstream ends its body. A client that leaves before any of that is a 499.
class RelayBody final : public net::BodyReader {
 public:
  RelayBody(ForwardSuccess served, std::unique_ptr<StreamConversion> converter,
            std::unique_ptr<RequestFacts> facts, ClientFormat client, ClientFormat upstream,
            Recording recording, std::chrono::steady_clock::time_point start,
            std::shared_ptr<bool> start_open)
      : upstream_(std::move(served.response.body)),
        connection_(std::move(served.connection)),
        facts_(std::move(facts)),
        converter_(std::move(converter)),
        usage_(client),
        client_format_(client),
        upstream_format_(upstream),
        recording_(std::move(recording)),
        start_(start),
        start_open_(std::move(start_open)) {
    if (converter_) upstream_view_.emplace(upstream);
  }

  ~RelayBody() override {
    if (!ended_) client_left();
  }

  Task<Result<std::optional<std::string>, net::HttpError>> next() override {
    // The server asks again only once it has written the chunk before: whatever that ended reached the
    // client.
    if (usage_.ending() != StreamEnding::Open) end_delivered_ = true;
    if (end_delivered_ && usage_.last_event_seen() && !ended_) {
      // The client has the stream's last event: its response ends here, not when the upstream closes its
      // body or falls silent, and the upstream's connection, with a body unread, goes.
      end();
      facts_->upstream_stop.request_stop();
      upstream_.reset();
      write_success();
      co_return std::nullopt;
    }
    while (!ended_) {
      auto chunk = co_await upstream_->next();
      std::string out;
      if (!chunk) {
        if (facts_->client_gone.stop_requested()) {
          // The upstream was stopped because the client left: the row says how far the client got.
          client_left();
          co_return fail(chunk.error());
        }
        if (usage_.ending() == StreamEnding::Complete) {
          // The client has the whole answer; what the upstream does after its end changes nothing.
          end();
          write_success();
          co_return std::nullopt;
        }
        const bool timeout = chunk.error().kind == net::HttpError::Kind::Timeout;
        // The upstream's own events ended the answer (a Chat stream that has its finish and counts but no
        // "[DONE]"): the body it held open after them ends at the idle limit, as the answer it was.
        if (converter_ && timeout && upstream_reader().ending() == StreamEnding::Complete)
          co_return body_ended();
        co_return cut(timeout ? 504 : 502, fmt::format("上游流中断: {}", chunk.error().text), chunk.error());
      }
      if (!*chunk) co_return body_ended();
      if (!first_token_ms_) first_token_ms_ = elapsed_ms();
      StreamUsageReader& upstream = upstream_reader();
      upstream.feed(**chunk);
      if (upstream.too_large()) {
        co_return cut(502, "上游流事件超过大小上限",
                      net::HttpError{net::HttpError::Kind::TooLarge, "upstream event beyond the size limit",
                                     failure_told(Told::ProxyEventTooLarge)});
      }
      if (!converter_) {
        // What follows the last event in the same read is not the client's.
        // A blank line whose CR ends the read, in a stream whose lines end in CR LF, is given its LF
        // here: the client's end waits neither for the upstream's next read nor for its idle limit.
        if (const auto& last = upstream.last_event_end()) {
          (*chunk)->resize(last->offset);
          if (last->lf_may_follow) (*chunk)->push_back('\n');
        }
        co_return std::move(*chunk);
      }
      converter_->feed(**chunk, out);
      if (out.empty()) continue;
      usage_.feed(out);
      co_return std::move(out);
    }
    co_return std::nullopt;
  }

 private:
  StreamUsageReader& upstream_reader() { return upstream_view_ ? *upstream_view_ : usage_; }

  /// The upstream's body ended: the answer is what its events made of it.
  Result<std::optional<std::string>, net::HttpError> body_ended() {
    StreamUsageReader& upstream = upstream_reader();
    upstream.finish();
    if (upstream.ending() == StreamEnding::Open) return cut_before_end();
    // An upstream error event: the client has it, or its converter turns it into one.
    std::string out;
    if (converter_) converter_->finish(out);
    if (converter_ && !out.empty()) usage_.feed(out);
    usage_.finish();
    if (upstream.ending() == StreamEnding::Failed || usage_.ending() == StreamEnding::Failed) {
      const std::string& why =
          upstream.ending() == StreamEnding::Failed ? upstream.failure() : usage_.failure();
      return finish_failed(502, fmt::format("上游流报错: {}", why), std::move(out));
    }
    end();
    write_success();
    if (out.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

  /// What the client's events said was used, else what the upstream's own said: a converted stream that
  /// breaks before its end still has the upstream's first counts, and one that ended the client's answer
  /// before the upstream counted (a search past the client's limit) has the upstream's last.
  std::optional<TokenUsage> usage_so_far() const {
    std::optional<TokenUsage> told = usage_.usage();
    if (!upstream_view_ || (told && !told->all_zero())) return told;
    auto counted = usage_as_counted_by(client_format_, upstream_format_, upstream_view_->usage());
    if (!told || !counted) return told ? told : counted;
    told->tokens = counted->tokens;
    return told;
  }

  /// A success row: an answer converted for a Claude client has one even where it counts nothing, one
  /// converted for another client none.
  void write_success() {
    recording_.write(usage_so_far(), first_token_ms_, elapsed_ms(),
                     converter_ != nullptr && client_format_ != ClientFormat::Anthropic);
  }

  /// The client hung up: after the end event it was given, the answer stands as that event says.
  void client_left() {
    end();
    if (end_delivered_ && usage_.ending() == StreamEnding::Complete) {
      write_success();
    } else if (end_delivered_ && usage_.ending() == StreamEnding::Failed) {
      const StreamUsageReader& upstream = upstream_reader();
      const std::string& why =
          upstream.ending() == StreamEnding::Failed ? upstream.failure() : usage_.failure();
      recording_.write_failure(fmt::format("上游流报错: {}", why), 502, elapsed_ms(), usage_so_far(),
                               first_token_ms_);
    } else {
      recording_.write_failure("客户端断开连接", 499, elapsed_ms(), usage_so_far(), first_token_ms_);
    }
  }

  /// The upstream's body ended before the event its format ends with: a broken answer, whatever it carried.
  /// A converter that has words of its own for it (a stream cut before a hosted search result could be
  /// ordered) tells the client in them; one that would close it as a whole answer is not asked.
  Result<std::optional<std::string>, net::HttpError> cut_before_end() {
    const std::string words = stream_cut_text(api_format_of(upstream_format_));
    net::HttpError error{net::HttpError::Kind::Protocol, words, failure_told(Told::ProxyStreamCut)};
    if (converter_) {
      std::string out;
      converter_->finish(out);
      StreamUsageReader told(client_format_);
      told.feed(out);
      told.finish();
      if (told.ending() == StreamEnding::Failed) {
        usage_.feed(out);
        return finish_failed(502, fmt::format("上游流在结束事件之前结束: {}", told.failure()), std::move(out),
                             error.judged);
      }
      // The converter took the cut for an end: what it closed is not sent, and the client is told of the
      // cut in its format instead.
      out = cut_event(client_format_, words);
      usage_.feed(out);
      return finish_failed(502, fmt::format("上游流在结束事件之前结束: {}", words), std::move(out),
                           error.judged);
    }
    return cut(502, fmt::format("上游流在结束事件之前结束: {}", words), std::move(error));
  }

  /// The upstream failed the stream: a failure row, and the client told in its format or by a cut. What
  /// the proxy judged of it goes to the window as its kind; a connection that broke with no judgement of
  /// ours is an answer broken off.
  Result<std::optional<std::string>, net::HttpError> cut(unsigned status, std::string message,
                                                         net::HttpError error) {
    const FailureTold told = error.judged.value_or(failure_told(Told::ProxyBrokeOff));
    if (!converter_) {
      // An answer that never began is told in the client's format; one cut after it began, by a cut.
      if (start_open_ && *start_open_)
        return finish_failed(status, std::move(message),
                             start_failed_event(client_format_, status, error.text), told);
      end();
      recording_.write_failure(std::move(message), status, elapsed_ms(), usage_so_far(), first_token_ms_,
                               told);
      return fail(std::move(error));
    }
    std::string out;
    converter_->fail(error.text, out);
    if (!out.empty()) usage_.feed(out);
    return finish_failed(status, std::move(message), std::move(out), told);
  }

  /// `told`: what the proxy judged went wrong, none where the upstream's own error event said it.
  Result<std::optional<std::string>, net::HttpError> finish_failed(
      unsigned status, std::string message, std::string out, std::optional<FailureTold> told = std::nullopt) {
    end();
    recording_.write_failure(std::move(message), status, elapsed_ms(), usage_so_far(), first_token_ms_,
                             std::move(told));
    if (out.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

  void end() {
    ended_ = true;
    connection_.release();
  }
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count());
  }

  std::unique_ptr<net::BodyReader> upstream_;
  ActiveConnectionGuard connection_;
  std::unique_ptr<RequestFacts> facts_;  // The converters point into it.
  std::unique_ptr<StreamConversion> converter_;
  StreamUsageReader usage_;
  /// The upstream's own events, watched for their ending where they are converted.
  std::optional<StreamUsageReader> upstream_view_;
  ClientFormat client_format_;
  ClientFormat upstream_format_;
  Recording recording_;
  std::chrono::steady_clock::time_point start_;
  /// True while the upstream's answer has not been seen to begin (none: the attempt saw it begin).
  std::shared_ptr<bool> start_open_;
  std::optional<std::uint64_t> first_token_ms_;
  bool ended_ = false;
  /// The chunk that ended the client's events was written to it.
  bool end_delivered_ = false;
};

}  // namespace

/// A streamed answer relayed to the client as it comes, converted where the client speaks another format.
Task<Result<ProxyResponse, ProxyError>> relay_stream(ClientFormat client, RequestContext& request,
                                                     ForwardSuccess served,
                                                     std::unique_ptr<RequestFacts> facts,
                                                     Recording& recording, const FormatPlan& plan,
                                                     GeminiShadowTarget shadow) {
  // A stream that came compressed, though it was asked for as it is, is decoded as it comes, so that what
  // reaches the client and the converters is its text, or a failure.
  if (auto decoding =
          net::decode_body_as_it_comes(served.response.headers, served.response.body, kMaxUpstreamBody);
      !decoding) {
    co_return fail(ProxyError::forward_failed(fmt::format("上游响应解压失败: {}", decoding.error())));
  }
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] 已接收上游流式响应: status={}, headers={}", request.display_tag, served.response.status,
               logged_headers_text(served.response.headers));
  ProxyResponse response;
  if (plan.converts()) {
    // A stream converted into the client's format is the proxy's own: none of the upstream's headers
    // (its cookies, its server, its caching) describe it.
    response.status = 200;
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  } else {
    // The upstream's own end-to-end headers go along, also where the tool names in its events are put
    // back; an event stream is labelled as one, whatever the upstream called it.
    response.status = served.response.status;
    response.headers = upstream_headers_for_client(served.response.headers, false);
    if (!is_event_stream(served.response.headers)) {
      std::erase_if(response.headers,
                    [](const net::HttpHeader& header) { return header.name == "content-type"; });
      response.headers.push_back({"content-type", "text/event-stream"});
      if (!net::find_header(response.headers, "cache-control"))
        response.headers.push_back({"cache-control", "no-cache"});
    }
  }
  recording.base.streaming = true;
  // The app's stream time limits hold whether its automatic failover is on or off; a start the attempt
  // did not see decided is judged here by the same rule.
  PassthroughLimits limits;
  limits.first_byte = std::chrono::seconds(request.app_config.streaming_first_byte_timeout);
  limits.idle = std::chrono::seconds(request.app_config.streaming_idle_timeout);
  std::shared_ptr<bool> start_open;
  if (!served.response.start_decided) {
    limits.start_of = plan.upstream;
    limits.start_open = start_open = std::make_shared<bool>(true);
  }
  served.response.body =
      timed_sse_passthrough(std::move(served.response.body), std::string(request.display_tag), nullptr,
                            limits, [stop = facts->upstream_stop]() mutable { stop.request_stop(); });
  auto converter = make_stream_converter(plan, *facts, shadow);
  const auto start = request.start_time;
  response.stream = std::make_unique<RelayBody>(std::move(served), std::move(converter), std::move(facts),
                                                client, client_format_of(plan.upstream), recording.take(),
                                                start, std::move(start_open));
  co_return response;
}

}  // namespace quilvane::proxy
