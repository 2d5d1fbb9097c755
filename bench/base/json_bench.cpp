// Reading and writing a large Messages request: our reader and writer against Boost.JSON's own.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json.h"

namespace quilvane {
namespace {

/// About 200 KB shaped like a coding tool's request: a long system prompt, tool schemas and a conversation
/// with tool calls, code, escapes and text beyond ASCII.
std::string anthropic_request() {
  JsonArray tools;
  for (int i = 0; i < 40; ++i) {
    tools.push_back(JsonObject{
        {"name", fmt::format("tool_{}", i)},
        {"description", fmt::format("Runs step {} of the build and reports what it found, line by line.", i)},
        {"input_schema",
         JsonObject{
             {"type", "object"},
             {"properties", JsonObject{{"path", JsonObject{{"type", "string"}, {"description", "A file"}}},
                                       {"limit", JsonObject{{"type", "integer"}, {"minimum", 1}}},
                                       {"ratio", JsonObject{{"type", "number"}, {"default", 0.75}}}}},
             {"required", JsonArray{"path"}}}}});
  }
  JsonArray messages;
  // Each turn adds three messages and 216 is a multiple of three, so the loop ends with exactly
  // 216 messages after 72 turns, numbered 0 to 71. The size is tested only between turns, so a
  // limit that three does not divide would be overshot.
  for (int turn = 0; messages.size() < 216; ++turn) {
    std::string code;
    for (int line = 0; line < 12; ++line) {
      // Doubled braces come out as single ones and {0} is one argument used three times. Adding
      // the turn shifts the window: turn 0 writes value_0 to value_11, turn 1 writes value_1 to
      // value_12. The quotes and the backslash before the t are part of the text, so a writer has
      // to escape them and a reader has to undo it.
      code += fmt::format("    if (value_{0} > {0}) {{ return \"naïve → {0}\\t\"; }}\n", line + turn);
    }
    messages.push_back(JsonObject{
        {"role", "user"},
        {"content", JsonArray{JsonObject{
                        {"type", "text"},
                        {"text", fmt::format("Please look at this file (turn {}):\n{}", turn, code)}}}}});
    // The call's id must match the tool_use_id of the result below, so both use the same
    // expression. The product is unsigned and wraps at 32 bits, then is padded to 16 hex digits:
    // turn 1 gives toolu_000000009e3779b1.
    messages.push_back(JsonObject{
        {"role", "assistant"},
        {"content",
         JsonArray{JsonObject{{"type", "text"}, {"text", "Let me read it first. 好的，我先看看。"}},
                   JsonObject{
                       {"type", "tool_use"},
                       {"id", fmt::format("toolu_{:016x}", turn * 2654435761u)},
                       {"name", "tool_3"},
                       {"input", JsonObject{{"path", "src/main.cpp"}, {"limit", 400}, {"ratio", 0.125}}}}}}});
    messages.push_back(JsonObject{
        {"role", "user"},
        {"content", JsonArray{JsonObject{{"type", "tool_result"},
                                         {"tool_use_id", fmt::format("toolu_{:016x}", turn * 2654435761u)},
                                         {"content", code + code}}}}});
  }
  const JsonObject request{{"model", "claude-sonnet-4-5"},
                           {"max_tokens", 32000},
                           {"temperature", 1.0},
                           {"stream", true},
                           {"system", std::string(6000, 's')},
                           {"tools", std::move(tools)},
                           {"messages", std::move(messages)},
                           {"metadata", JsonObject{{"user_id", "user_0123456789abcdef"}}}};
  return write_json(request);
}

// Built at the first call and kept until the program ends, so the benchmarks all work on the same
// bytes and may hold the reference.
const std::string& request_text() {
  static const std::string text = anthropic_request();
  return text;
}

// Call it after the timing loop, when the iteration count is final. The rate is based on the
// request's text in the writing benchmarks too, so their figures can be set directly against those
// of the readers.
void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_text().size()));
  state.counters["KB"] = static_cast<double>(request_text().size()) / 1024;
}

void BM_ReadOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(request_text()));
  count_bytes(state);
}

// The parsed tree is a temporary that dies within its iteration, so the time includes freeing it.
void BM_ReadBoost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(request_text()));
  count_bytes(state);
}

void BM_WriteOurs(benchmark::State& state) {
  // Parsed before the loop, so that only writing is timed. The result is dereferenced unchecked,
  // which relies on our reader accepting what our writer wrote.
  const Json value = *parse_json(request_text());
  for (auto _ : state) benchmark::DoNotOptimize(write_json(value));
  count_bytes(state);
}

void BM_WriteBoost(benchmark::State& state) {
  // The tree comes from our reader here as well, so both writers start from the same value and
  // differ only in the writing.
  const Json value = *parse_json(request_text());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(value));
  count_bytes(state);
}

void BM_RoundTripOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(write_json(*parse_json(request_text())));
  count_bytes(state);
}

void BM_RoundTripBoost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(request_text())));
  count_bytes(state);
}

// Registered in pairs, ours before Boost's, so that the two figures to compare stand next to each
// other in the report.
BENCHMARK(BM_ReadOurs);
BENCHMARK(BM_ReadBoost);
BENCHMARK(BM_WriteOurs);
BENCHMARK(BM_WriteBoost);
BENCHMARK(BM_RoundTripOurs);
BENCHMARK(BM_RoundTripBoost);

}  // namespace
}  // namespace quilvane
