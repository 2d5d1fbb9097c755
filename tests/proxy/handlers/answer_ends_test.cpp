// Every pair the proxy converts, every way an answer ends, and every way the answer reaches the client:
// streamed to a client that streams, whole to one that asked for one message, and streamed to one that asked
// for one message (labelled as a stream, or not labelled at all), which the proxy folds into that message.
// The provider's answer is judged as the relay judges it, by its format's table of events: where it is
// whole, the client's answer must say the same end; where it is not (an error event, a cut before its last
// event, another format's events), the client must be told of a failure, and so must its row.
#include <gmock/gmock.h>

#include "base/log.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/format_conversions.h"
#include "convert/stream_events.h"
#include "model/api_format.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/handlers/sse_aggregation.h"
#include "proxy/server/running_proxy.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using testing::HasSubstr;

/// How the provider's answer goes.
enum class Kind { Completed, Length, Refusal, ToolUse, ErrorEvent, Cut, Comments, Foreign };
constexpr Kind kKinds[] = {Kind::Completed,  Kind::Length, Kind::Refusal,  Kind::ToolUse,
                           Kind::ErrorEvent, Kind::Cut,    Kind::Comments, Kind::Foreign};

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Completed: return "completed";
    case Kind::Length: return "length";
    case Kind::Refusal: return "refusal";
    case Kind::ToolUse: return "tool use";
    case Kind::ErrorEvent: return "error event";
    case Kind::Cut: return "cut before its last event";
    case Kind::Comments: return "comment lines";
    case Kind::Foreign: return "another format's stream";
  }
  return "";
}

bool ends_whole(Kind kind) { return kind <= Kind::ToolUse; }

/// The reason each format gives for each way a whole answer ends.
std::string_view reason_of(ApiFormat format, Kind kind) {
  constexpr std::string_view reasons[4][4] = {
      {"end_turn", "max_tokens", "refusal", "tool_use"},
      {"stop", "length", "content_filter", "tool_calls"},
      {"completed", "max_output_tokens", "content_filter", "completed"},
      {"STOP", "MAX_TOKENS", "SAFETY", "STOP"}};
  const std::size_t end = ends_whole(kind) ? static_cast<std::size_t>(kind) : 0;
  return reasons[static_cast<std::size_t>(format)][end];
}

std::string event(std::string_view name, std::string data) {
  return fmt::format("event: {}\ndata: {}", name, data);
}

/// The provider's events of an answer that ends as `kind` says (for the broken kinds: what comes of a
/// completed one).
std::vector<std::string> provider_events(ApiFormat format, Kind kind) {
  if (kind == Kind::Foreign)
    return provider_events(kAllApiFormats[(static_cast<std::size_t>(format) + 1) % kAllApiFormats.size()],
                           Kind::Completed);
  const bool tool = kind == Kind::ToolUse;
  const std::string_view reason = reason_of(format, kind);
  std::vector<std::string> events;
  // The events before the one that ends the answer; the error event goes after them.
  std::size_t body_events = 0;
  switch (format) {
    case ApiFormat::Anthropic: {
      events.push_back(event(
          "message_start",
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{"input_tokens":1000,"output_tokens":1}}})"));
      if (tool) {
        events.push_back(event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})"));
        events.push_back(event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"}})"));
      } else {
        events.push_back(
            event("content_block_start",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
        events.push_back(event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi there"}})"));
      }
      events.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
      events.push_back(event(
          "message_delta",
          fmt::format(
              R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},"usage":{{"output_tokens":500}}}})",
              reason)));
      body_events = 3;
      events.push_back(event("message_stop", R"({"type":"message_stop"})"));
      if (kind == Kind::ErrorEvent) {
        events.resize(body_events);
        events.push_back(event(
            "error",
            R"({"type":"error","error":{"type":"overloaded_error","message":"The model is overloaded"}})"));
      }
      break;
    }
    case ApiFormat::OpenAiChat: {
      const auto chunk = [](std::string_view choice) {
        return fmt::format(
            R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{}]}})",
            choice);
      };
      events.push_back(
          chunk(R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null})"));
      events.push_back(chunk(
          tool
              ? R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}]},"finish_reason":null})"
              : R"({"index":0,"delta":{"content":"hi there"},"finish_reason":null})"));
      body_events = 2;
      events.push_back(chunk(fmt::format(R"({{"index":0,"delta":{{}},"finish_reason":"{}"}})", reason)));
      events.push_back(
          R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})");
      events.push_back("data: [DONE]");
      if (kind == Kind::ErrorEvent) {
        events.resize(body_events);
        events.push_back(R"(data: {"error":{"type":"server_error","message":"The model is overloaded"}})");
      }
      break;
    }
    case ApiFormat::OpenAiResponses: {
      events.push_back(event(
          "response.created",
          R"({"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress","model":"m","output":[]}})"));
      std::string item;
      if (tool) {
        item =
            R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":"{\"q\":1}","status":"completed"})";
        events.push_back(event(
            "response.output_item.added",
            R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":"","status":"in_progress"}})"));
        events.push_back(event(
            "response.function_call_arguments.delta",
            R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"q\":1}"})"));
        events.push_back(event(
            "response.function_call_arguments.done",
            R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":"{\"q\":1}"})"));
      } else {
        item =
            R"({"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hi there","annotations":[]}]})";
        events.push_back(event(
            "response.output_item.added",
            R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}})"));
        events.push_back(event(
            "response.content_part.added",
            R"({"type":"response.content_part.added","item_id":"m1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})"));
        events.push_back(event(
            "response.output_text.delta",
            R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"hi there"})"));
      }
      events.push_back(
          event("response.output_item.done",
                fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})", item)));
      body_events = events.size();
      const bool incomplete = kind == Kind::Length || kind == Kind::Refusal;
      const std::string response = fmt::format(
          R"({{"id":"resp_1","object":"response","status":"{}","model":"m",{}"output":[{}],"usage":{{"input_tokens":1000,"output_tokens":500,"total_tokens":1500}}}})",
          incomplete ? "incomplete" : "completed",
          incomplete ? fmt::format(R"("incomplete_details":{{"reason":"{}"}},)", reason) : "", item);
      const std::string_view name = incomplete ? "response.incomplete" : "response.completed";
      events.push_back(event(name, fmt::format(R"({{"type":"{}","response":{}}})", name, response)));
      if (kind == Kind::ErrorEvent)
        events.back() = event(
            "response.failed",
            R"({"type":"response.failed","response":{"id":"resp_1","object":"response","status":"failed","error":{"code":"server_error","message":"The model is overloaded"}}})");
      break;
    }
    case ApiFormat::GeminiNative: {
      const std::string part =
          tool ? R"({"functionCall":{"name":"lookup","args":{"q":1}}})" : R"({"text":"there"})";
      events.push_back(
          R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"hi "}]},"index":0}],"modelVersion":"m","responseId":"g1"})");
      body_events = 1;
      events.push_back(fmt::format(
          R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{}]}},"finishReason":"{}","index":0}}],"usageMetadata":{{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500}},"modelVersion":"m","responseId":"g1"}})",
          part, reason));
      if (kind == Kind::ErrorEvent)
        events.back() =
            R"(data: {"error":{"code":503,"message":"The model is overloaded","status":"UNAVAILABLE"}})";
      break;
    }
  }
  if (kind == Kind::Cut) {
    // Everything up to the event its format ends with.
    const std::size_t last = format == ApiFormat::OpenAiChat ? body_events : events.size() - 1;
    events.resize(last);
  }
  if (kind == Kind::Comments) {
    std::vector<std::string> commented;
    for (std::string& each : events) {
      commented.push_back(": keep-alive");
      commented.push_back(std::move(each));
    }
    events = std::move(commented);
  }
  return events;
}

/// The provider's whole answer that ends as `kind` says.
std::string provider_whole(ApiFormat format, Kind kind) {
  const bool tool = kind == Kind::ToolUse;
  const std::string_view reason = reason_of(format, kind);
  switch (format) {
    case ApiFormat::Anthropic:
      return fmt::format(
          R"({{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{}],"stop_reason":"{}","stop_sequence":null,"usage":{{"input_tokens":1000,"output_tokens":500}}}})",
          tool ? R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":1}})"
               : R"({"type":"text","text":"hi there"})",
          reason);
    case ApiFormat::OpenAiChat:
      return fmt::format(
          R"({{"id":"chatcmpl-1","object":"chat.completion","model":"m","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"{}"}}],"usage":{{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}}}})",
          tool
              ? R"(null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}])"
              : R"("hi there")",
          reason);
    case ApiFormat::OpenAiResponses: {
      const bool incomplete = kind == Kind::Length || kind == Kind::Refusal;
      return fmt::format(
          R"({{"id":"resp_1","object":"response","status":"{}","model":"m",{}"output":[{}],"usage":{{"input_tokens":1000,"output_tokens":500,"total_tokens":1500}}}})",
          incomplete ? "incomplete" : "completed",
          incomplete ? fmt::format(R"("incomplete_details":{{"reason":"{}"}},)", reason) : "",
          tool
              ? R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":"{\"q\":1}","status":"completed"})"
              : R"({"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hi there","annotations":[]}]})");
    }
    case ApiFormat::GeminiNative:
      return fmt::format(
          R"({{"candidates":[{{"content":{{"role":"model","parts":[{}]}},"finishReason":"{}","index":0}}],"usageMetadata":{{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500}},"modelVersion":"m","responseId":"g1"}})",
          tool ? R"({"functionCall":{"name":"lookup","args":{"q":1}}})" : R"({"text":"hi there"})", reason);
  }
  return {};
}

std::string framed(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& each : events) out += each + "\n\n";
  return out;
}

ClientFormat client_format(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic: return ClientFormat::Anthropic;
    case ApiFormat::OpenAiChat: return ClientFormat::Chat;
    case ApiFormat::OpenAiResponses: return ClientFormat::Responses;
    case ApiFormat::GeminiNative: return ClientFormat::Gemini;
  }
  return ClientFormat::Anthropic;
}

/// What the relay makes of a body of `format`: whether the answer is whole, and how it says it ended (an
/// answer that does not say ended as it should).
struct Judgement {
  bool whole = false;
  AnswerEnd end = AnswerEnd::Completed;
};

Judgement judged(ApiFormat format, std::string_view body) {
  StreamUsageReader reader(client_format(format));
  reader.feed(body);
  reader.finish();
  return {reader.ending() == StreamEnding::Complete, reader.end().value_or(AnswerEnd::Completed)};
}

/// How the answer reaches the client.
enum class Delivery { Streamed, Whole, StreamFolded, UnlabelledStreamFolded };

std::string_view delivery_name(Delivery delivery) {
  switch (delivery) {
    case Delivery::Streamed: return "streamed";
    case Delivery::Whole: return "whole";
    case Delivery::StreamFolded: return "a stream folded for a whole request";
    case Delivery::UnlabelledStreamFolded: return "an unlabelled stream folded for a whole request";
  }
  return "";
}

/// How the provider's events are written: each line ended in LF; in CR alone, as an event stream may end
/// them (its end is read as well as its other lines); or in LF with the body kept open after the last
/// event until the idle limit: the answer ended at that event, and the limit is no failure of it. A Chat
/// stream may also leave out its "[DONE]" after its finish and counts, and keep its body open.
enum class Lines { Lf, CrOnly, OpenAfterEnd, OpenWithoutDone };

struct Cell {
  std::string name;
  FormatPair pair;
  Delivery delivery;
  Kind kind;
  Lines lines = Lines::Lf;
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

std::vector<Cell> cells() {
  std::vector<Cell> all;
  for (const FormatPair& pair : converted_format_pairs()) {
    for (const Delivery delivery :
         {Delivery::Streamed, Delivery::Whole, Delivery::StreamFolded, Delivery::UnlabelledStreamFolded}) {
      for (const Kind kind : kKinds) {
        if (delivery == Delivery::Whole && !ends_whole(kind)) continue;
        const std::string name =
            fmt::format("{} to {}, {}, {}", api_format_id(pair.client), api_format_id(pair.provider),
                        delivery_name(delivery), kind_name(kind));
        all.push_back({name, pair, delivery, kind});
        if (delivery != Delivery::Whole && (kind == Kind::Completed || kind == Kind::Cut))
          all.push_back({name + ", lines ending in CR alone", pair, delivery, kind, Lines::CrOnly});
        if (delivery == Delivery::Streamed && kind == Kind::Completed)
          all.push_back(
              {name + ", the body kept open after its end", pair, delivery, kind, Lines::OpenAfterEnd});
        if (delivery == Delivery::Streamed && kind == Kind::Completed &&
            pair.provider == ApiFormat::OpenAiChat)
          all.push_back(
              {name + ", no [DONE] and the body kept open", pair, delivery, kind, Lines::OpenWithoutDone});
      }
    }
  }
  return all;
}

struct ClientSide {
  AppType app;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

ClientSide client_of(ApiFormat format, bool stream) {
  if (format == ApiFormat::Anthropic)
    return {
        AppType::Claude,
        "/v1/messages",
        fmt::format(
            R"({{"model":"m","max_tokens":100,"stream":{},"messages":[{{"role":"user","content":"hello"}}],"tools":[{{"name":"lookup","input_schema":{{"type":"object"}}}}]}})",
            stream),
        {{"x-api-key", "PROXY_MANAGED"}, {"anthropic-version", "2023-06-01"}}};
  return {
      AppType::Codex,
      "/v1/responses",
      fmt::format(
          R"({{"model":"m","stream":{},"input":"hello","tools":[{{"type":"function","name":"lookup","parameters":{{"type":"object"}}}}]}})",
          stream),
      {{"Authorization", "Bearer PROXY_MANAGED"}}};
}

std::string settings_for(ApiFormat client, ApiFormat provider, std::string_view url) {
  if (client == ApiFormat::Anthropic)
    return fmt::format(
        R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"sk-real"}},"api_format":"{}"}})", url,
        api_format_id(provider));
  return fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{}/v1","api_format":"{}"}})", url,
                     api_format_id(provider));
}

class AnswerEnds : public testing::TestWithParam<Cell> {};

TEST_P(AnswerEnds, TheClientsAnswerEndsAsTheProvidersEventsSay) {
  const Cell& cell = GetParam();
  const ApiFormat provider_format = cell.pair.provider;
  ProviderReply reply;
  std::string upstream_body;
  if (cell.delivery == Delivery::Whole) {
    upstream_body = provider_whole(provider_format, cell.kind);
    reply = ProviderReply::json(200, upstream_body);
  } else {
    auto events = provider_events(provider_format, cell.kind);
    if (cell.lines == Lines::OpenWithoutDone) events.pop_back();
    upstream_body = framed(events);
    reply = ProviderReply::sse(events);
    if (cell.lines == Lines::CrOnly) {
      for (char& c : upstream_body) c = c == '\n' ? '\r' : c;
      reply.chunks = {upstream_body};
    }
    if (cell.lines == Lines::OpenAfterEnd || cell.lines == Lines::OpenWithoutDone)
      reply.stall_after_chunks = true;
    if (cell.delivery == Delivery::UnlabelledStreamFolded) reply.headers = {};
  }
  const Judgement expected = judged(provider_format, upstream_body);
  // The fixtures mean what they say: only the broken kinds are broken.
  ASSERT_EQ(expected.whole, ends_whole(cell.kind) || cell.kind == Kind::Comments) << upstream_body;

  FakeProvider upstream(reply);
  test::RunningProxy proxy;
  const bool streams = cell.delivery == Delivery::Streamed;
  const ClientSide client = client_of(cell.pair.client, streams);
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config =
      quilvane::test::json(settings_for(cell.pair.client, provider_format, upstream.url()));
  proxy.add_current_provider(client.app, provider);
  if (cell.lines == Lines::OpenAfterEnd || cell.lines == Lines::OpenWithoutDone) {
    auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), client.app));
    config.streaming_idle_timeout = 1;
    quilvane::test::must(save_app_proxy_config(proxy.database(), config));
  }
  const auto got = proxy.post(client.path, client.body, client.headers);
  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto row_status = rows.front().at("status_code").to_number<int>();

  if (!expected.whole) {
    // A failure, told as one: by an error status, or in a stream the client's reader does not take for a
    // whole answer.
    if (streams && got.status == 200u) {
      EXPECT_FALSE(judged(cell.pair.client, got.body).whole && got.complete) << got.body;
    } else {
      EXPECT_GE(got.status, 500u) << got.body;
    }
    EXPECT_GE(row_status, 500) << got.body;
    return;
  }
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(row_status, 200);
  EXPECT_THAT(got.body, HasSubstr(cell.kind == Kind::ToolUse ? "lookup" : "there"));
  if (streams) {
    const Judgement told = judged(cell.pair.client, got.body);
    EXPECT_TRUE(told.whole && got.complete) << got.body;
    EXPECT_EQ(told.end, expected.end) << got.body;
  } else {
    const auto answer = parse_json(got.body);
    ASSERT_TRUE(answer) << got.body;
    EXPECT_EQ(answer_end_of_whole(cell.pair.client, JsonView(*answer)).value_or(AnswerEnd::Completed),
              expected.end)
        << got.body;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPairEndAndDelivery, AnswerEnds, testing::ValuesIn(cells()),
                         [](const testing::TestParamInfo<Cell>& info) {
                           std::string name;
                           for (const char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return fmt::format("{}_{}", info.index, name);
                         });

// An answer asked for whole that comes as events without their label is folded after the warning its pair
// words, whichever reader first took it for events.
TEST(AnswerEnds, AnUnlabelledStreamFoldedForAWholeRequestIsWarnedOf) {
  const quilvane::test::TempHome home;
  quilvane::test::must(log::open_file(home.path()));
  const struct {
    FormatPair pair;
    std::string_view warning;
  } pairs[] = {
      {{ApiFormat::Anthropic, ApiFormat::OpenAiChat},
       "[Claude] 上游对非流请求返回未标记的 SSE 体（api_format=openai_chat），按 SSE 聚合兜底"},
      {{ApiFormat::Anthropic, ApiFormat::OpenAiResponses},
       "[Claude] 上游对非流请求返回未标记的 SSE 体（api_format=openai_responses），按 SSE 聚合兜底"},
      {{ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat},
       "[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底"},
      {{ApiFormat::OpenAiResponses, ApiFormat::Anthropic},
       "[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to aggregation"},
  };
  for (const auto& [pair, warning] : pairs) {
    SCOPED_TRACE(warning);
    ProviderReply reply = ProviderReply::sse(provider_events(pair.provider, Kind::Completed));
    reply.headers = {};
    FakeProvider upstream(reply);
    test::RunningProxy proxy;
    const ClientSide client = client_of(pair.client, false);
    Provider provider;
    provider.id = "p1";
    provider.name = "Fake";
    provider.settings_config = quilvane::test::json(settings_for(pair.client, pair.provider, upstream.url()));
    proxy.add_current_provider(client.app, provider);
    const std::size_t before = home.read("quilvane.log").size();
    EXPECT_EQ(proxy.post(client.path, client.body, client.headers).status, 200u);
    log::flush();
    EXPECT_THAT(home.read("quilvane.log").substr(before), HasSubstr(warning));
  }
}

// The readers that fold a whole stream of the provider's format into the one answer it stands for, read
// by the same table: each folds what the relay takes for a whole answer, to the end it says, and fails
// what the relay takes for a broken one.
TEST(AnswerEnds, EachFoldOfAWholeStreamReadsItsEndsByTheTable) {
  struct Fold {
    ApiFormat format;
    std::function<Result<Json, std::string>(std::string_view)> fold;
  };
  const auto by_proxy = [](auto aggregate) {
    return [aggregate](std::string_view body) -> Result<Json, std::string> {
      auto folded = aggregate(body);
      if (!folded) return fail(folded.error().message);
      return std::move(*folded);
    };
  };
  const Fold folds[] = {{ApiFormat::OpenAiChat, by_proxy(aggregate_chat_sse)},
                        {ApiFormat::OpenAiResponses, by_proxy(aggregate_responses_sse)},
                        {ApiFormat::Anthropic, [](std::string_view body) -> Result<Json, std::string> {
                           auto folded = aggregate_anthropic_sse(body);
                           if (!folded) return fail(folded.error().message);
                           return std::move(*folded);
                         }}};
  for (const Fold& fold : folds) {
    for (const Kind kind : kKinds) {
      SCOPED_TRACE(fmt::format("{}, {}", api_format_id(fold.format), kind_name(kind)));
      const std::string body = framed(provider_events(fold.format, kind));
      const Judgement expected = judged(fold.format, body);
      const auto folded = fold.fold(body);
      EXPECT_EQ(folded.has_value(), expected.whole) << (folded ? write_json(*folded) : folded.error());
      if (!folded || !expected.whole) continue;
      EXPECT_EQ(answer_end_of_whole(fold.format, JsonView(*folded)).value_or(AnswerEnd::Completed),
                expected.end)
          << write_json(*folded);
    }
  }
}

}  // namespace
}  // namespace quilvane::proxy
