// Runs a stream converter over an input cut into pieces of every size, to show that where the upstream cuts
// its bytes changes nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "convert/anthropic_event_grammar.h"
#include "support/expect.h"

namespace quilvane::test {

/// A Responses event stream of these JSON payloads, each named by its own "type".
inline std::string responses_events(std::initializer_list<std::string_view> payloads) {
  std::string body;
  for (const auto payload : payloads) {
    const Json data = json(payload);
    body.append("event: ")
        .append(JsonView(data)["type"].text())
        .append("\ndata: ")
        .append(payload)
        .append("\n\n");
  }
  return body;
}

template <class Converter>
std::string run_converter(Converter converter, std::string_view input, std::size_t step, bool finish = true) {
  std::string out;
  if (step == 0) step = input.size() ? input.size() : 1;
  for (std::size_t at = 0; at < input.size(); at += step) converter.feed(input.substr(at, step), out);
  if (finish) converter.finish(out);
  return out;
}

/// The output for the whole input at once, after checking that every cut gives the same output and that
/// it keeps the grammar.
/// Synthetic tool-call ids are random; for comparing runs they are all the same.
inline std::string without_random_ids(std::string text) {
  constexpr std::string_view prefix = "gemini_synth_";
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    text.replace(at + prefix.size(), std::min<std::size_t>(32, text.size() - at - prefix.size()), "*");
  }
  return text;
}

template <class Converter>
std::string converted_however_cut(const Converter& prototype, std::string_view input) {
  const std::string whole = run_converter(prototype, input, 0);
  for (std::size_t step = 1; step < input.size(); ++step) {
    EXPECT_EQ(without_random_ids(run_converter(prototype, input, step)), without_random_ids(whole))
        << "cut every " << step << " bytes";
    if (testing::Test::HasFailure()) break;
  }
  const GrammarReport report = check_anthropic_stream(whole);
  EXPECT_TRUE(report.ok()) << report.describe() << whole;
  return whole;
}

/// The names of the events, with the block index or delta type where that says more: "start:text@0".
inline std::vector<std::string> event_outline(std::string_view stream) {
  std::vector<std::string> outline;
  for (const auto& [name, data] : read_anthropic_events(stream, nullptr)) {
    const JsonView view(data);
    const std::string index = view["index"].i64() ? fmt::format("@{}", *view["index"].i64()) : "";
    if (name == "content_block_start") {
      outline.push_back(fmt::format("start:{}{}", view["content_block"]["type"].text(), index));
    } else if (name == "content_block_delta") {
      const JsonView delta = view["delta"];
      const std::string_view text = delta["text"].string().value_or(
          delta["thinking"].string().value_or(delta["partial_json"].string().value_or("")));
      outline.push_back(fmt::format("{}{}={}", delta["type"].text(), index, text));
    } else if (name == "content_block_stop") {
      outline.push_back("stop" + index);
    } else if (name == "message_delta") {
      outline.push_back(
          fmt::format("message_delta:{}", view["delta"]["stop_reason"].string().value_or("null")));
    } else if (name == "error") {
      outline.push_back(fmt::format("error:{}", view["error"]["type"].text()));
    } else {
      outline.push_back(name);
    }
  }
  return outline;
}

}  // namespace quilvane::test
