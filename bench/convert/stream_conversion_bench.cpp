// The cost of converting a stream or a request grows with its size: compare the time per byte across the
// sizes (ten times the input should take about ten times as long).
#include <string>

#include <benchmark/benchmark.h>

#include "convert/anthropic_to_chat_request.h"
#include "convert/chat_to_anthropic_stream.h"

namespace quilvane {
namespace {

std::string chat_stream(std::int64_t deltas) {
  std::string body = R"(data: {"id":"c","model":"m","choices":[{"delta":{"role":"assistant"}}]})"
                     "\n\n";
  for (std::int64_t i = 0; i < deltas; ++i) {
    body += R"(data: {"choices":[{"delta":{"reasoning_content":"think "}}]})"
            "\n\n";
    body += R"(data: {"choices":[{"delta":{"content":"some words \u4e2d"}}]})"
            "\n\n";
  }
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
    for (std::size_t at = 0; at < input.size(); at += piece)
      stream.feed(std::string_view(input).substr(at, piece), out);
    stream.finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK_CAPTURE(ChatStream, pieces_of_1k, 1024)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(ChatStream, whole, std::string::npos)->Arg(100)->Arg(1000)->Arg(10000);

void ChatRequest(benchmark::State& state) {
  JsonArray messages;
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
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ChatRequest)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace quilvane
