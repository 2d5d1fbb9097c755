// What converting a Codex request or a streamed reply costs as it grows: the time per byte should stay flat.
#include <string>

#include <benchmark/benchmark.h>

#include "convert/anthropic_to_responses_stream.h"
#include "convert/chat_to_responses_stream.h"
#include "convert/responses_to_anthropic_request.h"
#include "convert/responses_to_chat_request.h"

namespace quilvane {
namespace {

// A conversation of `turns` exchanges, each a user message, a call and its output.
Json codex_request(int turns) {
  // Each turn adds three items, so 10 turns give 30 and 1000 give 3000. Apart from the digits of
  // the id a turn has a fixed size, which keeps the request's bytes proportional to the turns.
  JsonArray input;
  for (int i = 0; i < turns; ++i) {
    // The same id joins the call to its output within a turn and differs between turns, so a
    // converter that looks calls up by id has as many distinct ones to handle as there are turns.
    const std::string id = "call_" + std::to_string(i);
    input.push_back(
        JsonObject{{"type", "message"}, {"role", "user"}, {"content", "please look up item " + id}});
    input.push_back(JsonObject{{"type", "function_call"},
                               {"call_id", id},
                               {"name", "lookup"},
                               {"arguments", R"({"q":"item","n":3})"}});
    input.push_back(
        JsonObject{{"type", "function_call_output"}, {"call_id", id}, {"output", std::string(200, 'x')}});
  }
  return JsonObject{{"model", "gpt-5"},
                    {"input", std::move(input)},
                    {"tools", JsonArray{JsonObject{{"type", "function"}, {"name", "lookup"}}}}};
}

std::string chat_stream(int chunks) {
  std::string body;
  // An escape is not read inside a raw literal, so the blank line that ends each event comes from
  // an ordinary literal joined to it.
  for (int i = 0; i < chunks; ++i)
    body += R"(data: {"id":"c","choices":[{"delta":{"content":"some words of the answer "}}]})"
            "\n\n";
  body += R"(data: {"choices":[{"finish_reason":"stop","delta":{}}]})"
          "\n\ndata: [DONE]\n\n";
  return body;
}

std::string anthropic_stream(int chunks) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
      "event: content_block_start\ndata: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
      "\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < chunks; ++i)
    body +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"some words of the answer \"}}\n\n";
  body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

void BM_ResponsesToChatRequest(benchmark::State& state) {
  // The request is built once, outside the timed loop. The byte count below is that of the request
  // written out as JSON, the input of the conversion and not its result.
  const Json request = codex_request(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(responses_to_chat_request(request, nullptr));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(write_json(request).size()));
}

void BM_ResponsesToAnthropicRequest(benchmark::State& state) {
  const Json request = codex_request(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(responses_to_anthropic_request(request, 8192));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(write_json(request).size()));
}

// Converter needs a constructor taking a ToolKindMap, a feed that takes a piece and appends to the
// output, and a finish. The body is built by the caller before this runs, so it costs no measured
// time.
template <class Converter>
void run_stream(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // A converter serves one stream only, so each round starts with a new one and an empty output;
    // the time includes making both.
    Converter converter{ToolKindMap{}};
    std::string out;
    // The cuts fall every 512 bytes wherever an event happens to be, so the converter must carry
    // an unfinished event over to the next piece. substr shortens the last piece: a body of 1300
    // bytes is fed as 512, 512 and 276.
    for (std::size_t at = 0; at < body.size(); at += 512)
      converter.feed(std::string_view(body).substr(at, 512), out);
    converter.finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_ChatToResponsesStream(benchmark::State& state) {
  run_stream<ChatToResponsesStream>(state, chat_stream(static_cast<int>(state.range(0))));
}

void BM_AnthropicToResponsesStream(benchmark::State& state) {
  run_stream<AnthropicToResponsesStream>(state, anthropic_stream(static_cast<int>(state.range(0))));
}

// The argument counts turns for the two requests and content chunks for the two streams below, so
// rows are comparable by their bytes per second and not by their argument.
BENCHMARK(BM_ResponsesToChatRequest)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ResponsesToAnthropicRequest)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChatToResponsesStream)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_AnthropicToResponsesStream)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace quilvane
