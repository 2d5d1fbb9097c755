#include "proxy/upstream/attempt_send.h"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/text.h"
#include "net/content_encoding.h"
#include "net/global_client.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/upstream/headers.h"
#include "proxy/upstream/response_checks.h"

namespace quilvane::proxy {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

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

/// The body the attempt hands on: what the start checks read first (a whole answer's text, kept with its
/// index for the reply, as a copy), then the rest from the upstream.
class ReplayBody final : public net::BodyReader {
 public:
  ReplayBody(std::vector<std::string> prefix, std::unique_ptr<net::BodyReader> rest,
             std::shared_ptr<AttemptCancel> cancel, std::shared_ptr<const CheckedAnswer> checked = nullptr)
      : prefix_(std::move(prefix)),
        rest_(std::move(rest)),
        cancel_(std::move(cancel)),
        checked_(std::move(checked)) {}

  Task<Result<std::optional<std::string>, net::HttpError>> next() override {
    if (checked_) co_return std::optional<std::string>(std::exchange(checked_, nullptr)->text);
    if (next_prefix_ < prefix_.size())
      co_return std::optional<std::string>(std::move(prefix_[next_prefix_++]));
    if (!rest_) co_return std::optional<std::string>();
    co_return co_await rest_->next();
  }

 private:
  std::vector<std::string> prefix_;
  std::size_t next_prefix_ = 0;
  std::unique_ptr<net::BodyReader> rest_;
  std::shared_ptr<AttemptCancel> cancel_;
  std::shared_ptr<const CheckedAnswer> checked_;
};

std::string decoded_text(const net::HttpHeaders& headers, const std::string& body) {
  if (const auto codings = net::content_encoding_of_headers(headers)) {
    if (auto decoded = net::decode_content_encoding(*codings, body, kUpstreamBodyLimit); decoded && *decoded)
      return to_valid_utf8(**decoded);
  }
  return to_valid_utf8(body);
}

/// A stream whose first byte did not come within `limit`.
ProxyError no_first_byte(std::string text, seconds limit) {
  return ProxyError::timeout(std::move(text))
      .told_as(Told::ProxyNoFirstByte, {std::to_string(limit.count())});
}

ProxyError read_error(const net::HttpError& error) {
  if (error.kind == net::HttpError::Kind::TooLarge) return ProxyError::too_large(kUpstreamBodyLimit);
  ProxyError failed = ProxyError::forward_failed(fmt::format("Failed to read response body: {}", error.text));
  failed.told = error.judged.value_or(failure_told(Told::ProxyBrokeOff));
  return failed;
}

/// The whole body within the size limit and `limit`.
Task<Result<std::string, ProxyError>> read_whole(net::BodyReader& body, seconds limit,
                                                 AttemptCancel& cancel) {
  auto read = co_await within(net::read_body(body, kUpstreamBodyLimit), limit, cancel.source);
  if (!read)
    co_return fail(
        ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", limit.count()))
            .told_as(Told::ProxyBodyLate, {std::to_string(limit.count())}));
  if (!*read) co_return fail(read_error(read->error()));
  co_return std::move(**read);
}

/// The whole body within the size limit, each chunk within `idle` of the one before (none: no limit).
Task<Result<std::string, ProxyError>> read_whole_paced(net::BodyReader& body, seconds idle,
                                                       AttemptCancel& cancel) {
  std::string text;
  for (;;) {
    auto chunk = co_await within(body.next(), idle, cancel.source);
    if (!chunk)
      co_return fail(ProxyError::timeout(fmt::format("流式响应静默期超时: {}s", idle.count()))
                         .told_as(Told::ProxyStreamQuiet, {std::to_string(idle.count())}));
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

}  // namespace

Task<Result<net::HttpResponse, ProxyError>> send_request(const AttemptInput& in, const AttemptPlan& plan,
                                                         net::HttpHeaders headers, UpstreamBytes bytes,
                                                         AttemptCancel& cancel) {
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
      sent = fail(is_streaming ? no_first_byte(fmt::format("流式响应首包超时: {}s（上游未返回响应头）",
                                                           first_byte_timeout.count()),
                                               first_byte_timeout)
                               : ProxyError::timeout(response.error().text).told_as(Told::ProxyNoAnswer));
    } else {
      sent =
          fail(ProxyError::forward_failed(response.error().text)
                   .told_as(response.error().kind == net::HttpError::Kind::Connect ? Told::ProxyUnreachable
                                                                                   : Told::ProxySendFailed));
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
      sent = fail(
          no_first_byte(fmt::format("流式响应首包超时: {}s（上游未返回响应头）", first_byte_timeout.count()),
                        first_byte_timeout));
    } else if (*response) {
      sent = std::move(**response);
    } else {
      sent = fail(map_send_error(response->error()));
    }
  }
  co_return sent;
}

namespace {

/// An answer of an error status, its body read within the size and time limits: a stalled error body must
/// not hold up the failover.
Task<ProxyError> upstream_error_of(net::HttpResponse response, seconds limit, AttemptCancel& cancel) {
  auto text = co_await read_whole(*response.body, limit, cancel);
  if (!text) co_return std::move(text.error());
  auto error = ProxyError::upstream(response.status, decoded_text(response.headers, *text));
  error.upstream_headers = std::move(response.headers);
  co_return error;
}

/// What the start checks read of a 2xx answer, handed on in front of the rest.
struct AnswerStart {
  std::vector<std::string> prefix;
  /// A whole answer as the check read it, where the reply is reshaped from it.
  std::optional<Json> whole;
  /// A whole answer handed on as it came, with the index it was judged from, in place of `prefix`.
  std::shared_ptr<CheckedAnswer> checked;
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

Task<Result<FirstLine, ProxyError>> read_first_line(net::BodyReader& body, seconds limit,
                                                    AttemptCancel& cancel, std::string too_late) {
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
    if (!chunk) co_return fail(no_first_byte(std::move(too_late), limit));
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
                                                         net::HttpResponse& response, AttemptCancel& cancel,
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
        co_return fail(no_first_byte(
            responses
                ? fmt::format("Responses stream produced no semantic output within {}s", first_byte.count())
                : fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）", first_byte.count()),
            first_byte));
      co_return fail(ProxyError::timeout(
                         responses
                             ? fmt::format("Responses stream produced no semantic output within {}s: only {}",
                                           idle.count(), check.what_came())
                             : fmt::format("the stream sent no output within {}s of its head, only {}",
                                           idle.count(), check.what_came()))
                         .told_as(Told::ProxyNoOutput, {std::to_string(idle.count())}));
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
                                                         net::HttpResponse& response, AttemptCancel& cancel) {
  AnswerStart start;
  // The answer to a streamed request is held to the stream's limits whatever it is labelled: after its first
  // bytes, each chunk within the idle limit of the one before, as a labelled stream is.
  start.prefix.push_back(CO_TRY(
      co_await (plan.is_streaming ? read_whole_paced(*response.body, stream_idle_limit(in.options), cancel)
                                  : read_whole(*response.body, in.options.request_timeout, cancel))));
  // What a failure says of the body's coding, which the decoding takes from the headers.
  const auto coding = CO_TRY(decode_whole_body(response.headers, start.prefix.back()));
  // The JSON is read once, here: where the reply is converted or its tool names put back, the checks below,
  // the conversion and its usage all take that tree; an answer handed on as it came is judged from one scan
  // of its text into an index, which the reply reads its model and usage from. The text is moved to where
  // it stays before it is indexed.
  const bool reshaped = plan.formats.converts() || plan.formats.flattens_namespaces();
  if (!reshaped) {
    start.checked = std::make_shared<CheckedAnswer>();
    start.checked->text = std::move(start.prefix.back());
    start.prefix.pop_back();
  }
  const std::string_view text = reshaped ? std::string_view(start.prefix.back()) : start.checked->text;
  auto verdict = whole_answer_verdict(text, expected_answer(plan), reshaped ? &start.whole : nullptr,
                                      reshaped ? nullptr : &start.checked->index);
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
  // Not indexed (past the size judged whole, or not JSON): the text goes on as the body.
  if (start.checked && !start.checked->index) {
    start.prefix.push_back(std::move(start.checked->text));
    start.checked.reset();
  }
  co_return start;
}

/// The shape of a streamed request's answer, read from its first line within the first byte's limit, a coded
/// body decoded as it comes; what was read goes back in front of the body.
Task<Result<BodyShape, ProxyError>> read_stream_shape(const AttemptInput& in, const AttemptPlan& plan,
                                                      net::HttpResponse& response, AttemptCancel& cancel) {
  if (auto decoding = net::decode_body_as_it_comes(response.headers, response.body, kUpstreamBodyLimit);
      !decoding) {
    co_return fail(ProxyError::forward_failed(
        fmt::format("上游响应解压失败 ({}): {}",
                    net::content_encoding_of_headers(response.headers).value_or(""), decoding.error())));
  }
  const seconds limit = in.options.first_byte_timeout;
  auto first = CO_TRY(co_await read_first_line(
      *response.body, limit, cancel,
      plan.formats.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)
          ? fmt::format("Responses stream produced no semantic output within {}s", limit.count())
          : fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）", limit.count())));
  if (!first.chunks.empty())
    response.body = std::make_unique<ReplayBody>(std::move(first.chunks), std::move(response.body), nullptr);
  co_return first.shape;
}

}  // namespace

Task<Result<UpstreamResponse, ProxyError>> check_start(const AttemptInput& in, const AttemptPlan& plan,
                                                       net::HttpResponse response,
                                                       std::shared_ptr<AttemptCancel> cancel) {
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
  // With one provider to try, a labelled stream's head goes to the client as it came: nothing would be done
  // with a failure of its start but tell the client, which the relay does as it judges the stream. A coded
  // one is read until its first bytes show that it decodes.
  const bool head_at_once = plan.is_streaming && !in.hold_start && options.attempt_limit <= 1 &&
                            is_event_stream_type(response.headers) &&
                            !net::content_encoding_of_headers(response.headers);
  if (!bodiless && plan.is_streaming && !head_at_once) {
    const BodyShape shape = CO_TRY(co_await read_stream_shape(in, plan, response, *cancel));
    // A page or text is judged as the whole body it is; an empty body by the label it came with.
    document = shape == BodyShape::Document;
    if (document) {
      events = document_streams;
    } else if (shape != BodyShape::Undecided) {
      events = shape == BodyShape::Events;
    }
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

  // An answer relayed as a stream after all goes on as the body.
  if (start.checked && events) {
    start.prefix.insert(start.prefix.begin(), std::move(start.checked->text));
    start.checked.reset();
  }
  UpstreamResponse out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.cancel = [weak = std::weak_ptr<AttemptCancel>(cancel)] {
    if (const auto alive = weak.lock()) alive->source.request_stop();
  };
  out.checked = std::move(start.checked);
  out.body = std::make_unique<ReplayBody>(std::move(start.prefix), std::move(response.body),
                                          std::move(cancel), out.checked);
  out.plan = plan.formats;
  out.whole = std::move(start.whole);
  out.final_model = plan.final_model;
  out.streaming = plan.is_streaming;
  out.events = events && !bodiless;
  out.start_decided = start.decided;
  co_return out;
}

}  // namespace quilvane::proxy
