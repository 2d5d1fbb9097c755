// The cost of converting a stream or a request grows with its size: compare the time per byte across the
// sizes (ten times the input should take about ten times as long).
#include <string>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "convert/anthropic_to_chat_request.h"
#include "convert/chat_to_anthropic_stream.h"
#include "convert/gemini_to_anthropic_stream.h"
#include "convert/responses_to_anthropic_response.h"
#include "convert/responses_to_anthropic_stream.h"

namespace quilvane {
namespace {

// With 100 deltas this gives 304 events: the role, 100 pairs of reasoning and text, the opening of
// a tool call, 100 pieces of its arguments, the finish reason and the end mark.
std::string chat_stream(std::int64_t deltas) {
  std::string body = R"(data: {"id":"c","model":"m","choices":[{"delta":{"role":"assistant"}}]})"
                     "\n\n";
  for (std::int64_t i = 0; i < deltas; ++i) {
    // Reasoning and text take turns, so the kind of content changes at each of these events
    // instead of coming in two long runs.
    body += R"(data: {"choices":[{"delta":{"reasoning_content":"think "}}]})"
            "\n\n";
    body += R"(data: {"choices":[{"delta":{"content":"some words \u4e2d"}}]})"
            "\n\n";
  }
  // Only this first piece carries the call's id and name. The pieces after it have nothing but
  // index 0 to say which call they belong to.
  body +=
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":""}}]}}]})"
      "\n\n";
  for (std::int64_t i = 0; i < deltas; ++i) {
    body +=
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"k\":1}"}}]}}]})"
        "\n\n";
  }
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
  return body;
}

// Fed as the upstream would: in pieces of 1 KiB, and all at once.
void ChatStream(benchmark::State& state, std::size_t piece) {
  const std::string input = chat_stream(state.range(0));
  for (auto _ : state) {
    ChatToAnthropicStream stream;
    std::string out;
    // The pieces ignore where events end. With npos as the piece, substr returns the whole input
    // and the first step takes the offset from 0 to npos, past any size, so the loop runs once. A
    // piece of 0 would never advance.
    for (std::size_t at = 0; at < input.size(); at += piece)
      stream.feed(std::string_view(input).substr(at, piece), out);
    stream.finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
// The same input goes through both cases, so their difference at one size is the cost of taking it
// in pieces. The sizes are delta counts, not bytes.
BENCHMARK_CAPTURE(ChatStream, pieces_of_1k, 1024)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(ChatStream, whole, std::string::npos)->Arg(100)->Arg(1000)->Arg(10000);

void ChatRequest(benchmark::State& state) {
  JsonArray messages;
  // One step is a question and its answer, so 100 steps make 200 messages, and each answer holds a
  // text block and a tool call.
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    messages.emplace_back(JsonObject{{"role", "user"}, {"content", "a question of some length"}});
    messages.emplace_back(JsonObject{
        {"role", "assistant"},
        {"content",
         JsonArray{JsonObject{{"type", "text"}, {"text", "an answer"}},
                   JsonObject{
                       {"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", JsonObject{{"a", 1}}}}}}});
  }
  const Json body = JsonObject{{"model", "m"}, {"messages", std::move(messages)}, {"stream", true}};
  const Provider provider;
  for (auto _ : state) benchmark::DoNotOptimize(anthropic_to_chat_request(body, provider));
  // An item is one such exchange. A conversion that is linear keeps the items per second level
  // from 100 to 10000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ChatRequest)->Arg(100)->Arg(1000)->Arg(10000);

// These events end in CR LF pairs where the other streams here use bare LF, so the converter's
// handling of both line ends is exercised. The function call and the finish reason arrive together
// in the last event, and no end mark follows.
std::string gemini_stream(std::int64_t chunks) {
  std::string body;
  for (std::int64_t i = 0; i < chunks; ++i) {
    body += R"(data: {"candidates":[{"content":{"parts":[{"text":"some words "}]}}]})"
            "\r\n\r\n";
  }
  body +=
      R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},"finishReason":"STOP"}]})"
      "\r\n\r\n";
  return body;
}

// No event announces the items rs and m before their deltas, so the converter learns of each from
// the first delta that names it. The two alternate, as in the chat stream.
std::string responses_stream(std::int64_t deltas) {
  std::string body =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n";
  for (std::int64_t i = 0; i < deltas; ++i) {
    body += R"(data: {"type":"response.reasoning_summary_text.delta","item_id":"rs","delta":"hm "})"
            "\n\n";
    body += R"(data: {"type":"response.output_text.delta","item_id":"m","content_index":0,"delta":"word "})"
            "\n\n";
  }
  body += R"(data: {"type":"response.completed","response":{"status":"completed"}})"
          "\n\n";
  return body;
}

// A hosted search, then an answer held back until the end and released with its citations.
std::string hosted_search_stream(std::int64_t deltas) {
  std::string body =
      R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws","status":"completed","action":{"query":"q"}}})"
      "\n\n";
  // Each text delta is followed by a citation with the same address and the same span, so 100
  // deltas bring 100 equal citations. This grows the held text and the citation list together.
  for (std::int64_t i = 0; i < deltas; ++i) {
    body +=
        R"(data: {"type":"response.output_text.delta","item_id":"m","output_index":1,"content_index":0,"delta":"word "})"
        "\n\n";
    body +=
        R"(data: {"type":"response.output_text.annotation.added","item_id":"m","output_index":1,"content_index":0,"annotation":{"type":"url_citation","url":"https://example.org/a","start_index":0,"end_index":4}})"
        "\n\n";
  }
  body += R"(data: {"type":"response.completed","response":{"status":"completed"}})"
          "\n\n";
  return body;
}

// Stream makes its converter without arguments, so this type supplies the tool name the base
// constructor needs; feed and finish are inherited.
struct HostedSearchConverter : ResponsesToAnthropicStream {
  HostedSearchConverter() : ResponsesToAnthropicStream("web_search") {}
};

// The generator is passed as a function and called once before the loop, so making the input is
// not timed. Converter must be default constructible, with the feed and finish used below.
template <class Converter>
void Stream(benchmark::State& state, std::string (*make)(std::int64_t)) {
  // Keeps messages below errors out of the timed loop. The level is not put back, so it also holds
  // for the benchmarks that run afterwards.
  log::set_max_level(log::Level::Error);
  const std::string input = make(state.range(0));
  for (auto _ : state) {
    Converter stream;
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += 1024)
      stream.feed(std::string_view(input).substr(at, 1024), out);
    stream.finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
// A plain function for each converter gives the macro a simple name to register and to show in the
// report.
void GeminiStream(benchmark::State& state) { Stream<GeminiToAnthropicStream>(state, gemini_stream); }
void ResponsesStream(benchmark::State& state) { Stream<ResponsesToAnthropicStream>(state, responses_stream); }
BENCHMARK(GeminiStream)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(ResponsesStream)->Arg(100)->Arg(1000)->Arg(10000);
void HostedSearchStream(benchmark::State& state) {
  Stream<HostedSearchConverter>(state, hosted_search_stream);
}
BENCHMARK(HostedSearchStream)->Arg(100)->Arg(1000)->Arg(10000);

void ResponsesReply(benchmark::State& state) {
  JsonArray output;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    // Each message has one text with one citation of its own, so messages and citations grow at
    // the same rate while the text behind a citation stays short.
    output.emplace_back(JsonObject{
        {"type", "message"},
        {"content",
         JsonArray{JsonObject{{"type", "output_text"},
                              {"text", "a sentence that cites a page"},
                              {"annotations", JsonArray{JsonObject{{"type", "url_citation"},
                                                                   {"url", "https://example.org/a"},
                                                                   {"start_index", 2},
                                                                   {"end_index", 10}}}}}}}});
  }
  const Json reply = JsonObject{{"status", "completed"}, {"output", std::move(output)}};
  for (auto _ : state) benchmark::DoNotOptimize(responses_to_anthropic_response(reply));
  // An item is one output message, so the rate should stay level as the reply grows.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ResponsesReply)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace quilvane
