// Every client format and provider format the proxy serves, against every kind of broken answer, streamed
// and whole: a fake provider that breaks first in the failover queue, a healthy one second. Each cell
// checks what the client got, which provider was asked (and what it was sent), the rows, the first
// provider's health and breaker after, the proxy's counters, and which provider the failover switch made
// current. A new pair or a new kind of break is a row of the table, not a new test.
#include <cctype>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "convert/format_conversions.h"
#include "model/api_format.h"
#include "model/tool_traits.h"
#include "proxy/proxy_error.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/server/running_proxy.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/gzip.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kModel = "claude-sonnet-4-5-20250929";

/// How a provider of one format answers: its events, its whole answer, and its ways of failing.
struct ProviderSide {
  std::vector<std::string> events;
  /// The first event that carries output: the ones before it only open the stream.
  std::size_t first_output = 0;
  /// A start that opens the stream and says nothing yet: a role, an empty block or part.
  std::vector<std::string> opening;
  std::string whole;
  std::string error_object;
  std::vector<std::string> error_events;
  /// The text "café 🙂 Ωμέ" with the two halves of 🙂 in two deltas, as a stream and whole.
  std::vector<std::string> split_surrogate_events;
  std::string surrogate_whole;
  /// The usage only in a last chunk of its own; none where the format always ends so or never does.
  std::vector<std::string> usage_last_events;
};

std::string chat_chunk(std::string_view choices, std::string_view extra = "") {
  return fmt::format(
      R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"{}","choices":{}{}}})", kModel,
      choices, extra);
}
std::string chat_delta(std::string_view text) {
  return chat_chunk(fmt::format(R"([{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}])", text));
}
std::string anthropic_delta(std::string_view text) {
  return fmt::format(
      "event: content_block_delta\ndata: "
      R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
      text);
}
std::string responses_delta(std::string_view text) {
  return fmt::format(
      "event: response.output_text.delta\ndata: "
      R"({{"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"{}"}})",
      text);
}
std::string gemini_chunk(std::string_view text, std::string_view finish, std::string_view usage) {
  return fmt::format(
      R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"}}]}}{},"index":0}}]{},"modelVersion":"{}","responseId":"g1"}})",
      text, finish.empty() ? "" : fmt::format(R"(,"finishReason":"{}")", finish), usage, kModel);
}
constexpr std::string_view kGeminiUsage =
    R"(,"usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500})";

ProviderSide anthropic_side() {
  const std::string start =
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,"usage":{"input_tokens":1000,"output_tokens":1}}})";
  const std::string block =
      "event: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const std::vector<std::string> end = {
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}",
      "event: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":500}})",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}"};
  const auto stream = [&](std::string_view first, std::string_view second) {
    std::vector<std::string> events = {start, block, anthropic_delta(first), anthropic_delta(second)};
    events.insert(events.end(), end.begin(), end.end());
    return events;
  };
  const auto message = [](std::string_view text) {
    return fmt::format(
        R"({{"id":"msg_1","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{{"input_tokens":1000,"output_tokens":500}}}})",
        kModel, text);
  };
  return {stream("hi ", "there"),
          2,
          {start, block},
          message("hi there"),
          R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
          {start,
           "event: error\ndata: "
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
          stream("café \\ud83d", "\\ude42 Ωμέ"),
          message("café \\ud83d Ωμέ"),
          {}};
}

ProviderSide chat_side() {
  const std::string finish = chat_chunk(R"([{"index":0,"delta":{},"finish_reason":"stop"}])");
  const std::string usage =
      chat_chunk("[]", R"(,"usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500})");
  const auto completion = [](std::string_view text) {
    return fmt::format(
        R"({{"id":"chatcmpl-1","object":"chat.completion","model":"{}","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}}}})",
        kModel, text);
  };
  return {{chat_delta("hi "), chat_delta("there"), finish, usage, "data: [DONE]"},
          0,
          {chat_chunk(R"([{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}])")},
          completion("hi there"),
          R"({"error":{"type":"insufficient_quota","message":"You exceeded your current quota"}})",
          {R"(data: {"error":{"type":"server_error","message":"The server is overloaded"}})"},
          {chat_delta("café \\ud83d"), chat_delta("\\ude42 Ωμέ"), finish, usage, "data: [DONE]"},
          completion("café \\ud83d Ωμέ"),
          {chat_delta("hi "), chat_delta("there"), finish, usage, "data: [DONE]"}};
}

ProviderSide responses_side() {
  const auto object = [](std::string_view status, std::string_view text) {
    return fmt::format(
        R"({{"id":"resp_1","object":"response","status":"{}","model":"{}","output":[{{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{{"type":"output_text","text":"{}","annotations":[]}}]}}],"usage":{{"input_tokens":1000,"output_tokens":500,"total_tokens":1500}}}})",
        status, kModel, text);
  };
  const std::string created = fmt::format(
      "event: response.created\ndata: "
      R"({{"type":"response.created","response":{{"id":"resp_1","object":"response","status":"in_progress","model":"{}","output":[]}}}})",
      kModel);
  const auto stream = [&](std::string_view first, std::string_view second, std::string_view text) {
    return std::vector<std::string>{
        created,
        "event: response.output_item.added\ndata: "
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}})",
        "event: response.content_part.added\ndata: "
        R"({"type":"response.content_part.added","item_id":"m1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
        responses_delta(first),
        responses_delta(second),
        fmt::format(
            "event: response.output_item.done\ndata: "
            R"({{"type":"response.output_item.done","output_index":0,"item":{{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{{"type":"output_text","text":"{}","annotations":[]}}]}}}})",
            text),
        fmt::format("event: response.completed\ndata: {{\"type\":\"response.completed\",\"response\":{}}}",
                    object("completed", text))};
  };
  const auto events = stream("hi ", "there", "hi there");
  return {
      events,
      3,
      {events.begin(), events.begin() + 3},
      object("completed", "hi there"),
      R"({"id":"resp_1","object":"response","status":"failed","error":{"code":"server_error","message":"The model failed"}})",
      {created,
       "event: error\ndata: "
       R"({"type":"error","error":{"type":"server_error","message":"The model failed"}})"},
      stream("café \\ud83d", "\\ude42 Ωμέ", "café \\ud83d\\ude42 Ωμέ"),
      object("completed", "café \\ud83d Ωμέ"),
      {}};
}

ProviderSide gemini_side() {
  return {{gemini_chunk("hi ", "", ""), gemini_chunk("there", "STOP", kGeminiUsage)},
          0,
          {gemini_chunk("", "", "")},
          gemini_chunk("hi there", "STOP", kGeminiUsage).substr(6),
          R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})",
          {R"(data: {"error":{"code":503,"message":"The model is overloaded","status":"UNAVAILABLE"}})"},
          {gemini_chunk("café \\ud83d", "", ""), gemini_chunk("\\ude42 Ωμέ", "STOP", kGeminiUsage)},
          gemini_chunk("café \\ud83d Ωμέ", "STOP", kGeminiUsage).substr(6),
          {gemini_chunk("hi ", "", ""), gemini_chunk("there", "STOP", ""),
           fmt::format(R"(data: {{"candidates":[]{},"modelVersion":"{}"}})", kGeminiUsage, kModel)}};
}

ProviderSide side_of(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic: return anthropic_side();
    case ApiFormat::OpenAiChat: return chat_side();
    case ApiFormat::OpenAiResponses: return responses_side();
    case ApiFormat::GeminiNative: return gemini_side();
  }
  return {};
}

/// How a client of one format asks.
struct ClientSide {
  AppType app;
  std::function<std::string(bool stream)> path;
  std::function<std::string(bool stream)> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The first tool the proxy takes over whose client speaks `format`.
AppType tool_speaking(ApiFormat format) {
  for (const AppType app : tools_where(
           [&](const ToolTraits& traits) { return traits.takeover && traits.client_format == format; }))
    return app;
  return {};
}

ClientSide client_of(ApiFormat format) {
  const AppType app = tool_speaking(format);
  switch (format) {
    case ApiFormat::Anthropic:
      return {
          app,
          [](bool) { return std::string("/v1/messages"); },
          [](bool stream) {
            return fmt::format(
                R"({{"model":"{}","max_tokens":100,"stream":{},"messages":[{{"role":"user","content":"hello"}}]}})",
                kModel, stream);
          },
          {{"x-api-key", "PROXY_MANAGED"}, {"anthropic-version", "2023-06-01"}}};
    case ApiFormat::OpenAiResponses:
      return {app,
              [](bool) { return std::string("/v1/responses"); },
              [](bool stream) {
                return fmt::format(R"({{"model":"{}","stream":{},"input":"hello"}})", kModel, stream);
              },
              {{"Authorization", "Bearer PROXY_MANAGED"}}};
    case ApiFormat::GeminiNative:
      return {
          app,
          [](bool stream) {
            return fmt::format("/v1beta/models/{}:{}", kModel,
                               stream ? "streamGenerateContent?alt=sse" : "generateContent");
          },
          [](bool) { return std::string(R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})"); },
          {{"x-goog-api-key", "PROXY_MANAGED"}}};
    case ApiFormat::OpenAiChat: break;
  }
  return {};
}

/// The provider's settings for a tool whose client speaks `client`, in the provider's format.
std::string settings_for(ApiFormat client, ApiFormat provider, std::string_view url) {
  const std::string format =
      client == provider ? "" : fmt::format(R"(,"api_format":"{}")", api_format_id(provider));
  switch (client) {
    case ApiFormat::Anthropic:
      return fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"sk-real"}}{}}})", url,
                         format);
    case ApiFormat::OpenAiResponses:
      return fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{}/v1"{}}})", url, format);
    default:
      return fmt::format(R"({{"env":{{"GOOGLE_GEMINI_BASE_URL":"{}","GEMINI_API_KEY":"sk-real"}}}})", url);
  }
}

/// The pairs that exist: each tool's client format with itself, and each row of the conversion table.
std::vector<FormatPair> served_pairs() {
  std::vector<FormatPair> pairs;
  for (const AppType app : tools_where([](const ToolTraits& traits) { return traits.takeover; })) {
    const auto client = tool_traits(app).client_format;
    if (!client || std::ranges::any_of(pairs, [&](const FormatPair& pair) { return pair.client == *client; }))
      continue;
    pairs.push_back({*client, *client});
    for (const FormatConversion& row : format_conversions())
      if (row.pair.client == *client) pairs.push_back(row.pair);
  }
  return pairs;
}

/// What the cell must come to.
enum class Outcome {
  /// The attempt fails before the client has a head; the second provider answers the same request.
  FailsOver,
  /// The client's answer fails after its head; the client's retry goes to the second provider.
  FailsAfterHead,
  /// Not broken at all, only hard to read: the first provider answers, and its answer stands.
  ServedByFirst,
  /// With the automatic failover off (and the whole-answer limit far off): the attempt fails within the
  /// stream limits, the client is told, and no other provider is asked.
  FailsAlone,
};

struct Cell {
  std::string name;
  FormatPair pair;
  bool streamed;
  ProviderReply broken;
  Outcome outcome;
  /// What the client's good answer says.
  std::vector<std::string> says = {"there"};
  /// The client's own request, where it is not the plain one; and what the request the first provider is
  /// sent must hold, and must not.
  std::function<std::string(bool stream)> body = {};
  std::vector<std::string> sent_holds = {};
  std::vector<std::string> sent_lacks = {};
  /// How soon the client's first answer must be complete, where that is the point; zero: no bound.
  std::chrono::milliseconds answered_within{0};
  /// The first provider's address is the proxy's own (a port shared by accident): the proxy must not call
  /// itself again and again, and `broken` is never sent.
  bool at_own_address = false;
};

/// A Codex turn whose assistant called two tools, of which the user cut the second short: only the first
/// has its result.
std::string interrupted_turn(bool stream) {
  return fmt::format(
      R"({{"model":"{}","stream":{},"input":[)"
      R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"list the files"}}]}},)"
      R"({{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"Listing them now."}}]}},)"
      R"({{"type":"function_call","call_id":"call_done","name":"shell","arguments":"{{\"cmd\":\"ls\"}}"}},)"
      R"({{"type":"function_call","call_id":"call_cut","name":"shell","arguments":"{{\"cmd\":\"pwd\"}}"}},)"
      R"({{"type":"function_call_output","call_id":"call_done","output":"a.txt b.txt"}},)"
      R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"go on"}}]}}],)"
      R"("tools":[{{"type":"function","name":"shell","parameters":{{"type":"object","properties":{{"cmd":{{"type":"string"}}}}}}}}]}})",
      kModel, stream);
}

/// What a strict provider says of a request whose tool calls lack their results, as its vendor does; none
/// for a request it takes.
std::optional<std::string> refusal_of(ApiFormat format, std::string_view body) {
  const auto request = parse_json(body);
  if (!request) return "the body is no JSON";
  const JsonArray* messages = JsonView(*request)["messages"].array();
  if (!messages) return std::nullopt;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const JsonView message((*messages)[i]);
    if (message["role"] != "assistant") continue;
    std::vector<std::string> calls;
    if (format == ApiFormat::OpenAiChat) {
      for (const Json& call : message["tool_calls"].items()) calls.emplace_back(JsonView(call)["id"].text());
    } else {
      for (const Json& block : message["content"].items())
        if (JsonView(block)["type"] == "tool_use") calls.emplace_back(JsonView(block)["id"].text());
    }
    std::vector<std::string> answered;
    if (format == ApiFormat::OpenAiChat) {
      for (std::size_t next = i + 1; next < messages->size() && JsonView((*messages)[next])["role"] == "tool";
           ++next)
        answered.emplace_back(JsonView((*messages)[next])["tool_call_id"].text());
    } else if (i + 1 < messages->size()) {
      for (const Json& block : JsonView((*messages)[i + 1])["content"].items())
        if (JsonView(block)["type"] == "tool_result")
          answered.emplace_back(JsonView(block)["tool_use_id"].text());
    }
    for (const std::string& call : calls) {
      if (std::ranges::find(answered, call) != answered.end()) continue;
      return format == ApiFormat::OpenAiChat
                 ? fmt::format(
                       R"({{"error":{{"message":"An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. The following tool_call_ids did not have response messages: {}","type":"invalid_request_error"}}}})",
                       call)
                 : fmt::format(
                       R"({{"type":"error","error":{{"type":"invalid_request_error","message":"messages.{}: `tool_use` ids were found without `tool_result` blocks immediately after: {}"}}}})",
                       i, call);
    }
  }
  return std::nullopt;
}

std::string framed(const std::vector<std::string>& events, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += events[i] + "\n\n";
  return out;
}

ProviderReply typed(std::string_view type, std::string body) {
  ProviderReply reply = ProviderReply::json(200, std::move(body));
  reply.headers = {{"content-type", std::string(type)}};
  return reply;
}

/// An event stream that opens with `count` keep-alive comments, 300 ms apart, and then sends `answer`.
ProviderReply comments_then(std::size_t count, std::string answer) {
  ProviderReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.chunks.assign(count, ": keep-alive\n\n");
  reply.chunks.push_back(std::move(answer));
  reply.chunk_gap = std::chrono::milliseconds(300);
  return reply;
}

std::vector<Cell> cells() {
  constexpr std::string_view kGateway =
      "upstream connect error or disconnect/reset before headers. reset reason: connection failure";
  constexpr std::string_view kPage = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";
  std::vector<Cell> all;
  for (const FormatPair& pair : served_pairs()) {
    const ProviderSide side = side_of(pair.provider);
    for (const bool streamed : {true, false}) {
      const std::string mode = streamed ? "streamed" : "whole";
      const auto add = [&](std::string kind, ProviderReply broken, Outcome outcome,
                           std::vector<std::string> says = {"there"}) {
        all.push_back({fmt::format("{} to {}, {}, {}", api_format_id(pair.client),
                                   api_format_id(pair.provider), mode, kind),
                       pair, streamed, std::move(broken), outcome, std::move(says)});
      };
      const std::string events_type = streamed ? "text/event-stream" : "application/json";
      add("a page", typed("text/html", std::string(kPage)), Outcome::FailsOver);
      add("an empty body", typed(events_type, ""), Outcome::FailsOver);
      add("text without a line end", typed("text/plain", std::string(kGateway)), Outcome::FailsOver);
      add("a JSON error object", typed("application/json", side.error_object), Outcome::FailsOver);
      ProviderReply empty = typed(events_type, "");
      empty.status = 204;
      add("a 204", empty, Outcome::FailsOver);
      add("a JSON that is no answer",
          typed("application/json", R"({"success":false,"code":1001,"msg":"insufficient balance"})"),
          Outcome::FailsOver);
      const ApiFormat other =
          kAllApiFormats[(static_cast<std::size_t>(pair.provider) + 1) % kAllApiFormats.size()];
      add(fmt::format("an answer in {}", api_format_id(other)),
          typed("application/json", side_of(other).whole), Outcome::FailsOver);
      if (pair.client == ApiFormat::OpenAiResponses && pair.provider != pair.client) {
        // Not broken at all: the provider takes the turn, which keeps the finished call and its result and
        // leaves the interrupted call out of both sides.
        add("a turn with an interrupted tool call",
            streamed ? ProviderReply::sse(side.events) : ProviderReply::json(200, side.whole),
            Outcome::ServedByFirst);
        all.back().body = interrupted_turn;
        all.back().sent_holds = {"Listing them now.", "call_done", "a.txt b.txt", "go on"};
        all.back().sent_lacks = {"call_cut"};
      }
      ProviderReply stalled = typed(events_type, "");
      stalled.stall_after_head = true;
      add("a stall", stalled, Outcome::FailsOver);
      if (streamed) {
        // A streamed answer is held to the stream limits whatever it is labelled, failover or not.
        add("with the failover off, a stall", stalled, Outcome::FailsAlone);
        add("with the failover off, a stall under a JSON label", typed("application/json", ""),
            Outcome::FailsAlone);
        all.back().broken.stall_after_head = true;
        ProviderReply begun = typed("application/json", "");
        begun.chunks = {side.whole.substr(0, side.whole.size() / 2)};
        begun.stall_after_chunks = true;
        add("with the failover off, a JSON answer that stops halfway", begun, Outcome::FailsAlone);
        for (std::size_t last = all.size() - 3; last < all.size(); ++last)
          all[last].answered_within = std::chrono::milliseconds(4000);
      }
      // Keep-alive comments after a start that carries no output restart no limit: the answer must begin
      // within the idle limit from the head, and the comments would go on for far longer.
      ProviderReply kept_alive;
      kept_alive.headers = {{"content-type", "text/event-stream"}};
      kept_alive.chunks = {framed(side.opening, side.opening.size())};
      kept_alive.chunks.insert(kept_alive.chunks.end(), 40, ": keep-alive\n\n");
      kept_alive.chunk_gap = std::chrono::milliseconds(250);
      add("an output-free opening, then keep-alive comments", kept_alive, Outcome::FailsOver);
      all.back().answered_within = std::chrono::milliseconds(6000);
      // A healthy stream may open with comments for longer than the first-byte limit: a comment is its
      // first chunk, and its answer begins within the idle limit.
      add("a healthy stream led by comments past the first-byte limit",
          comments_then(5, framed(side.events, side.events.size())), Outcome::ServedByFirst);
      // What a body is, is read from its first line: an event stream under a JSON label is a stream, as it
      // comes however slowly, and one cut short of its end is no answer.
      add("an event stream labelled JSON", typed("application/json", framed(side.events, side.events.size())),
          Outcome::ServedByFirst);
      if (streamed) {
        ProviderReply slow;
        slow.headers = {{"content-type", "application/json"}};
        for (const std::string& event : side.events) slow.chunks.push_back(event + "\n\n");
        slow.chunk_gap = std::chrono::milliseconds(2500 / side.events.size());
        add("a slow event stream labelled JSON", slow, Outcome::ServedByFirst);
      }
      const std::string early = framed(side.events, side.first_output + 1);
      add("an event stream labelled JSON that ends early", typed("application/json", early),
          Outcome::FailsAfterHead);
      ProviderReply unlabelled;
      unlabelled.headers = {};
      unlabelled.chunks = {early};
      add("an unlabelled event stream that ends early", unlabelled, Outcome::FailsAfterHead);
      // Another format's events are no answer of this one, streamed or asked for whole.
      add(fmt::format("an event stream of {}", api_format_id(other)),
          ProviderReply::sse(side_of(other).events), Outcome::FailsOver);
      if (pair.provider == ApiFormat::GeminiNative) {
        // A prompt Gemini blocks is answered, by a refusal, not broken off.
        const std::string block = fmt::format(
            R"({{"promptFeedback":{{"blockReason":"SAFETY"}},"usageMetadata":{{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500}},"modelVersion":"{}","responseId":"g1"}})",
            kModel);
        const std::vector<std::string> refused =
            pair.client == ApiFormat::GeminiNative
                ? std::vector<std::string>{"blockReason", "SAFETY"}
                : std::vector<std::string>{"Request blocked by Gemini safety filters: SAFETY",
                                           R"("stop_reason":"refusal")"};
        add("a prompt Gemini blocks",
            streamed ? ProviderReply::sse({"data: " + block}) : ProviderReply::json(200, block),
            Outcome::ServedByFirst, refused);
      }
      if (streamed) {
        add("a {-led event that is no JSON",
            typed(events_type,
                  "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"hi\n\n"),
            Outcome::FailsOver);
        add("one JSON answer in place of the events", typed("application/json", side.whole),
            Outcome::ServedByFirst);
        ProviderReply error = ProviderReply::sse(side.error_events);
        add("an error event", error, Outcome::FailsOver);
        add("an opening that ends", ProviderReply::sse(side.opening), Outcome::FailsOver);
        std::vector<std::string> opened = side.opening;
        opened.push_back(side.error_events.back());
        add("an opening, then an error event", ProviderReply::sse(opened), Outcome::FailsOver);
        // A comment is a first chunk, but no answer: the answer must begin within the idle limit from the
        // head, however many comments come.
        add("keep-alive comments past the first-byte limit",
            comments_then(10, framed(side.events, side.events.size())), Outcome::FailsOver);
        // After its first event a stream may think for longer than the first-byte limit, within the idle
        // limit, as a reasoning model does.
        ProviderReply thinking;
        thinking.headers = {{"content-type", "text/event-stream"}};
        thinking.chunks = {
            framed(side.opening, side.opening.size()),
            framed(side.events, side.events.size()).substr(framed(side.events, side.first_output).size())};
        thinking.chunk_gap = std::chrono::milliseconds(1500);
        add("an opening, then a silence past the first-byte limit", thinking, Outcome::ServedByFirst);
        for (std::size_t event = 0; event < side.events.size(); ++event) {
          ProviderReply cut;
          cut.headers = {{"content-type", "text/event-stream"}};
          cut.chunks = {framed(side.events, event) +
                        side.events[event].substr(0, side.events[event].size() / 2)};
          cut.cut_after_chunks = true;
          add(fmt::format("cut inside event {}", event), cut,
              event <= side.first_output ? Outcome::FailsOver : Outcome::FailsAfterHead);
        }
        // A stream held open before its last event fails at the idle limit; a Chat stream whose "[DONE]"
        // alone is missing, its finish and counts given, is the answer it was.
        ProviderReply late;
        late.headers = {{"content-type", "text/event-stream"}};
        late.chunks = {framed(side.events, side.events.size() - 1)};
        late.stall_after_chunks = true;
        add("a late end", late,
            pair.provider == ApiFormat::OpenAiChat ? Outcome::ServedByFirst : Outcome::FailsAfterHead);
        add("a lone surrogate in each of two deltas", ProviderReply::sse(side.split_surrogate_events),
            Outcome::ServedByFirst, {"café", "Ωμέ"});
        if (!side.usage_last_events.empty()) {
          // Each chunk apart, so that the counts come after the end of the answer has been relayed.
          ProviderReply usage_last = ProviderReply::sse(side.usage_last_events);
          usage_last.chunk_gap = std::chrono::milliseconds(30);
          add("usage only in the last chunk", usage_last, Outcome::ServedByFirst);
        }
        ProviderReply coded;
        coded.headers = {{"content-type", "text/event-stream"}, {"content-encoding", "gzip"}};
        coded.chunks = {quilvane::test::gzip(framed(side.events, side.events.size()))};
        add("gzip", coded, Outcome::ServedByFirst);
        // An event stream's lines may end in CR alone, as the vendors' own readers take them.
        ProviderReply cr_only;
        cr_only.headers = {{"content-type", "text/event-stream"}};
        std::string text = framed(side.events, side.events.size());
        for (char& c : text) c = c == '\n' ? '\r' : c;
        cr_only.chunks = {text.substr(0, text.size() / 3), text.substr(text.size() / 3)};
        add("a healthy stream whose lines end in CR alone", cr_only, Outcome::ServedByFirst);
        // A complete answer whose provider keeps its body open after the last event until the idle limit is
        // complete at that event: the client has its end, and the limit is no failure of it.
        ProviderReply open = ProviderReply::sse(side.events);
        open.stall_after_chunks = true;
        add("a complete stream whose body stays open", open, Outcome::ServedByFirst);
      } else {
        add("a {-led body that is no JSON",
            typed("application/json", side.whole.substr(0, side.whole.size() / 2)), Outcome::FailsOver);
        ProviderReply cut = typed("application/json", "");
        cut.chunks = {side.whole.substr(0, side.whole.size() / 2)};
        cut.cut_after_chunks = true;
        add("a body cut short", cut, Outcome::FailsOver);
        ProviderReply late = typed("application/json", "");
        late.chunks = {side.whole.substr(0, side.whole.size() - 1)};
        late.stall_after_chunks = true;
        add("a late end", late, Outcome::FailsOver);
        // An answer asked for whole that the provider streams anyway, and ends before its end event: it has
        // started, so it is no longer failed over, but it is no answer either.
        add("an event stream that ends early",
            ProviderReply::sse({side.events.begin(),
                                side.events.begin() + static_cast<std::ptrdiff_t>(side.first_output) + 1}),
            Outcome::FailsAfterHead);
        add("a lone surrogate", typed("application/json", side.surrogate_whole), Outcome::ServedByFirst,
            {"café", "Ωμέ"});
        ProviderReply coded = typed("application/json", quilvane::test::gzip(side.whole));
        coded.headers.emplace_back("content-encoding", "gzip");
        add("gzip", coded, Outcome::ServedByFirst);
      }
      add("a provider at the proxy's own address", ProviderReply::json(200, side.whole), Outcome::FailsOver);
      all.back().at_own_address = true;
      all.back().answered_within = std::chrono::milliseconds(1500);
    }
  }
  return all;
}

/// The healthy provider's answer, with ids of its own as a second provider's would have: a request's rows are
/// keyed by the answer's id.
ProviderReply good_reply(const Cell& cell) {
  const auto own_ids = [](std::string text) {
    for (const auto& [from, to] :
         {std::pair{"\"msg_1\"", "\"msg_2\""}, std::pair{"\"chatcmpl-1\"", "\"chatcmpl-2\""},
          std::pair{"\"resp_1\"", "\"resp_2\""}, std::pair{"\"g1\"", "\"g2\""}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, std::string_view(from).size(), to);
    }
    return text;
  };
  ProviderSide side = side_of(cell.pair.provider);
  for (std::string& event : side.events) event = own_ids(event);
  return cell.streamed ? ProviderReply::sse(side.events) : ProviderReply::json(200, own_ids(side.whole));
}

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

/// Where the failover switch goes: the providers it was asked to make current, in order.
class SwitchesSeen final : public FailoverHost {
 public:
  bool has_state() override { return true; }
  Result<bool> hot_switch(AppType, std::string_view provider_id) override {
    const std::scoped_lock lock(mutex_);
    switched_.emplace_back(provider_id);
    return true;
  }
  Result<> refresh_tray() override { return {}; }
  Result<> emit_event(std::string_view, const Json&) override { return {}; }

  /// The switches, once `expected` is among them (or after a while, when it never comes).
  std::vector<std::string> once_made(std::string_view expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        const std::scoped_lock lock(mutex_);
        if (std::ranges::find(switched_, expected) != switched_.end() ||
            std::chrono::steady_clock::now() > end)
          return switched_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> switched_;
};

/// The client is told of the failure in its format: by an error status, or, where its head went out, by an
/// error event in its stream or a cut.
void expect_told_of_failure(const test::ClientReply& reply) {
  if (reply.status == 200u) {
    EXPECT_TRUE(!reply.complete || reply.body.contains("error") || reply.body.contains("response.failed"))
        << reply.body;
  } else {
    EXPECT_GE(reply.status, 500u) << reply.body;
  }
}

/// What the proxy judged of a failure is stored beside its text, as the status board tells it: in the
/// failure's row of the request log and in the provider's health row, for the window to word later.
void expect_kind_stored(test::RunningProxy& proxy, AppType app, const Json& row,
                        const std::optional<FailureTold>& told) {
  const std::optional<std::string> column =
      row.at("error_told").is_null() ? std::nullopt
                                     : std::optional(std::string(row.at("error_told").as_string()));
  EXPECT_EQ(told_from_column(column), told) << column.value_or("no kind stored in the row");
  const auto health = quilvane::test::must(get_provider_health(proxy.database(), "bad", app));
  ASSERT_TRUE(health) << "the failure was not counted";
  EXPECT_EQ(health->last_error_told, told);
}

class FailoverTable : public testing::TestWithParam<Cell> {};

TEST_P(FailoverTable, TheClientEndsWithAGoodAnswerAndTheBrokenProviderIsCounted) {
  const Cell& cell = GetParam();
  FakeProvider bad([&](const quilvane::test::ProviderRequest& request) {
    if (auto refused = refusal_of(cell.pair.provider, request.body))
      return ProviderReply::json(400, *refused);
    return cell.broken;
  });
  FakeProvider good(good_reply(cell));
  const auto switches = std::make_shared<SwitchesSeen>();
  test::RunningProxy proxy(nullptr, {}, {}, switches);
  const ClientSide client = client_of(cell.pair.client);
  const auto add = [&](const std::string& id, const FakeProvider& upstream) {
    Provider provider;
    provider.id = id;
    provider.name = id;
    provider.settings_config =
        quilvane::test::json(settings_for(cell.pair.client, cell.pair.provider, upstream.url()));
    quilvane::test::must(save_provider(proxy.database(), client.app, provider));
    quilvane::test::must(add_to_failover_queue_row(proxy.database(), client.app, id));
  };
  if (cell.at_own_address) {
    Provider provider;
    provider.id = "bad";
    provider.name = "bad";
    provider.settings_config = quilvane::test::json(
        settings_for(cell.pair.client, cell.pair.provider, fmt::format("http://127.0.0.1:{}", proxy.port())));
    quilvane::test::must(save_provider(proxy.database(), client.app, provider));
    quilvane::test::must(add_to_failover_queue_row(proxy.database(), client.app, "bad"));
  } else {
    add("bad", bad);
  }
  add("good", good);
  quilvane::test::must(set_current_provider(proxy.database(), client.app, "bad"));
  auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), client.app));
  config.enabled = true;
  config.auto_failover_enabled = cell.outcome != Outcome::FailsAlone;
  config.max_retries = 1;
  config.streaming_first_byte_timeout = 1;
  config.streaming_idle_timeout = 2;
  config.non_streaming_timeout = cell.outcome == Outcome::FailsAlone ? 600 : 2;
  config.circuit_failure_threshold = 1;  // one failure is enough to send the next request elsewhere
  quilvane::test::must(save_app_proxy_config(proxy.database(), config));

  const auto ask = [&] {
    return proxy.post(client.path(cell.streamed),
                      cell.body ? cell.body(cell.streamed) : client.body(cell.streamed), client.headers);
  };
  const auto says_all = [&](const test::ClientReply& reply) {
    for (const auto& text : cell.says) EXPECT_THAT(reply.body, HasSubstr(text));
  };
  const auto asked = std::chrono::steady_clock::now();
  const auto first = ask();
  if (cell.answered_within.count() > 0)
    EXPECT_LT(std::chrono::steady_clock::now() - asked, cell.answered_within);
  if (cell.outcome == Outcome::FailsAlone) {
    expect_told_of_failure(first);
    EXPECT_EQ(bad.request_count(), 1u);
    EXPECT_EQ(good.request_count(), 0u);
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("provider_id"), "bad");
    EXPECT_GE(rows.front().at("status_code").to_number<int>(), 500);
    // Each is a limit the proxy waited out, before the head went out or after: it is told to the window as
    // that limit, with its seconds, and the proxy's account of it in English whatever the window's language.
    const auto failure = proxy.server().status().last_failure;
    ASSERT_TRUE(failure);
    ASSERT_EQ(failure->attempts.size(), 1u);
    const FailedAttempt& attempt = failure->attempts.front();
    EXPECT_FALSE(attempt.detail.empty());
    EXPECT_FALSE(has_chinese(attempt.detail)) << attempt.detail;
    ASSERT_TRUE(attempt.told) << failure->how << ": " << attempt.detail;
    EXPECT_THAT(attempt.told->kind, testing::AnyOf(Told::ProxyNoFirstByte, Told::ProxyNoOutput,
                                                   Told::ProxyStreamQuiet, Told::ProxyBodyLate))
        << attempt.detail;
    EXPECT_THAT(attempt.told->params.at("seconds"), testing::AnyOf("1", "2")) << attempt.detail;
    expect_kind_stored(proxy, client.app, rows.front(), attempt.told);
    return;
  }
  if (cell.outcome == Outcome::FailsAfterHead) {
    // The answer had started: the client is told all the same, and the window, of a stream relayed as it
    // came, how it broke off (it ended short of its end, broke or fell quiet), to word in its language.
    expect_told_of_failure(first);
    if (cell.streamed) {
      const auto failure = proxy.server().status().last_failure;
      ASSERT_TRUE(failure);
      ASSERT_EQ(failure->attempts.size(), 1u);
      const FailedAttempt& attempt = failure->attempts.front();
      const Told expected = cell.broken.cut_after_chunks     ? Told::ProxyBrokeOff
                            : cell.broken.stall_after_chunks ? Told::ProxyStreamQuiet
                                                             : Told::ProxyStreamCut;
      ASSERT_TRUE(attempt.told) << failure->how << ": " << attempt.detail;
      EXPECT_EQ(attempt.told->kind, expected) << failure->how << ": " << attempt.detail;
      expect_kind_stored(proxy, client.app, proxy.rows().front(), attempt.told);
    }
    const auto retried = ask();
    EXPECT_EQ(retried.status, 200u) << retried.body;
    says_all(retried);
  } else {
    EXPECT_EQ(first.status, 200u) << first.body;
    EXPECT_TRUE(!first.chunked || first.complete) << first.body;
    says_all(first);
  }

  EXPECT_EQ(bad.request_count(), cell.at_own_address ? 0u : 1u);
  if (!cell.sent_holds.empty() || !cell.sent_lacks.empty()) {
    const std::string sent = bad.requests().front().body;
    for (const auto& text : cell.sent_holds) EXPECT_THAT(sent, HasSubstr(text));
    for (const auto& text : cell.sent_lacks) EXPECT_THAT(sent, Not(HasSubstr(text)));
  }
  EXPECT_EQ(good.request_count(), cell.outcome == Outcome::ServedByFirst ? 0u : 1u);
  const auto rows = proxy.rows();
  const std::size_t expected_rows = cell.outcome == Outcome::FailsAfterHead ? 2 : 1;
  ASSERT_EQ(rows.size(), expected_rows);
  if (cell.outcome == Outcome::FailsAfterHead) {
    EXPECT_EQ(rows.front().at("provider_id"), "bad");
    EXPECT_GE(rows.front().at("status_code").to_number<int>(), 500);
  }
  const auto& served = rows.back();
  EXPECT_EQ(served.at("provider_id"), cell.outcome == Outcome::ServedByFirst ? "bad" : "good");
  EXPECT_EQ(served.at("status_code"), 200);
  EXPECT_EQ(served.at("output_tokens"), 500);

  // The proxy's status names the provider of the last answer, never another.
  const auto targets = proxy.server().status().active_targets;
  const auto target = std::ranges::find(targets, std::string(app_id(client.app)), &ActiveTarget::app_type);
  ASSERT_NE(target, targets.end());
  EXPECT_EQ(target->provider_id, served.at("provider_id").as_string());
  // It carries the tool, the provider's name and its id, and nothing more.
  std::vector<std::string> keys;
  for (const auto& member : to_json(*target).as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_type", "provider_name", "provider_id"}));

  // An answer counts as served, and its provider becomes current, only once it reached its end: a stream
  // that breaks after its head is a failed request. This proxy knows no current provider, so every answer
  // that stands is a failover's.
  const auto status = proxy.server().status();
  EXPECT_EQ(status.success_requests, 1u);
  EXPECT_EQ(status.failed_requests, cell.outcome == Outcome::FailsAfterHead ? 1u : 0u);
  const std::string serving(served.at("provider_id").as_string());
  EXPECT_EQ(switches->once_made(serving), std::vector<std::string>{serving});

  // The breaker opens at its first failure here, so that the next request goes elsewhere at once.
  const auto breaker = proxy.router().find_breaker(breaker_key(client.app, "bad"));
  ASSERT_TRUE(breaker);
  EXPECT_EQ(breaker->state(),
            cell.outcome == Outcome::ServedByFirst ? CircuitState::Closed : CircuitState::Open);

  auto health = quilvane::test::must(get_provider_health(proxy.database(), "bad", client.app));
  if (cell.outcome == Outcome::ServedByFirst) {
    ASSERT_TRUE(health);
    EXPECT_EQ(health->consecutive_failures, 0u);
  } else {
    ASSERT_TRUE(health) << "the failure was not counted";
    EXPECT_EQ(health->consecutive_failures, 1u);
    EXPECT_TRUE(health->last_error && !health->last_error->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPairAndBreak, FailoverTable, testing::ValuesIn(cells()),
                         [](const testing::TestParamInfo<Cell>& info) {
                           std::string name;
                           for (const char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return fmt::format("{}_{}", info.index, name);
                         });

}  // namespace
}  // namespace quilvane::proxy
