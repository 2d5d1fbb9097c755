// A plain text answer whose message says "no call" in one of the ways servers write it (a null or empty
// legacy call, a null or empty list of calls, a null Gemini call) is a text answer in every converter that
// reads calls, streamed and whole.
#include <gmock/gmock.h>

#include "convert/anthropic_event_grammar.h"
#include "convert/chat_to_anthropic_response.h"
#include "convert/chat_to_anthropic_stream.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/chat_to_responses_stream.h"
#include "convert/gemini_to_anthropic_response.h"
#include "convert/gemini_to_anthropic_stream.h"
#include "responses_event_grammar.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using ::testing::ElementsAre;

template <class Converter>
std::string run(Converter converter, std::string_view input) {
  std::string out;
  converter.feed(input, out);
  converter.finish(out);
  return out;
}

/// The types of the answer's items or blocks, and how it ended.
struct Answer {
  std::vector<std::string> parts;
  std::string end;
};

Answer of_responses(JsonView response) {
  Answer answer{{}, std::string(response["status"].text())};
  for (const Json& item : response["output"].items())
    answer.parts.emplace_back(JsonView(item)["type"].text());
  return answer;
}

Answer of_anthropic(const Json& value) {
  const JsonView message(value);
  Answer answer{{}, std::string(message["stop_reason"].text())};
  for (const Json& block : message["content"].items())
    answer.parts.emplace_back(JsonView(block)["type"].text());
  return answer;
}

Answer of_anthropic_stream(std::string_view stream) {
  Answer answer;
  for (const auto& [name, data] : read_anthropic_events(stream, nullptr)) {
    const JsonView view(data);
    if (name == "content_block_start") answer.parts.emplace_back(view["content_block"]["type"].text());
    if (name == "message_delta") answer.end = view["delta"]["stop_reason"].text();
    if (name == "error") answer.end = "error: " + std::string(view["error"]["message"].text());
  }
  return answer;
}

Answer converted(std::string_view route, std::string_view no_call) {
  const std::string message = fmt::format(R"({{"role":"assistant","content":"hi",{}}})", no_call);
  const std::string chat_whole = fmt::format(
      R"({{"id":"c1","model":"m","choices":[{{"index":0,"finish_reason":"stop","message":{}}}]}})", message);
  const std::string chat_stream = fmt::format(
      "data: {{\"id\":\"c1\",\"model\":\"m\",\"choices\":[{{\"delta\":{}}}]}}\n\n"
      "data: {{\"choices\":[{{\"delta\":{{}},\"finish_reason\":\"stop\"}}]}}\n\ndata: [DONE]\n\n",
      message);
  const std::string gemini_whole =
      R"({"responseId":"g1","candidates":[{"finishReason":"STOP","content":{"role":"model","parts":[{"text":"hi"},{"functionCall":null}]}}]})";
  if (route == "chat whole to responses") {
    const auto reply = chat_to_responses_response(json(chat_whole), {});
    if (!reply) return {{}, reply.error().text()};
    return of_responses(*reply);
  }
  if (route == "chat stream to responses") {
    const std::string out = run(ChatToResponsesStream({}), chat_stream);
    const Json last = last_event(out);
    if (JsonView(last)["type"] != "response.completed") return {{}, write_json(last)};
    return of_responses(JsonView(last)["response"]);
  }
  if (route == "chat whole to anthropic") {
    const auto reply = chat_to_anthropic_response(json(chat_whole));
    if (!reply) return {{}, reply.error().text()};
    return of_anthropic(Json(std::move(*reply)));
  }
  if (route == "chat stream to anthropic")
    return of_anthropic_stream(run(ChatToAnthropicStream(), chat_stream));
  if (route == "gemini whole to anthropic") {
    const auto reply = gemini_to_anthropic_response(json(gemini_whole), {}, nullptr);
    if (!reply) return {{}, reply.error().text()};
    return of_anthropic(Json(std::move(*reply)));
  }
  return of_anthropic_stream(run(GeminiToAnthropicStream(), "data: " + gemini_whole + "\n\n"));
}

TEST(AbsentToolCalls, ATextAnswerThatSaysNoCallIsATextAnswer) {
  const std::string_view chat_routes[] = {"chat whole to responses", "chat stream to responses",
                                          "chat whole to anthropic", "chat stream to anthropic"};
  const std::string_view no_calls[] = {R"("function_call":null)", R"("function_call":{})",
                                       R"("tool_calls":null)", R"("tool_calls":[])",
                                       R"("tool_calls":[],"function_call":null)"};
  for (const std::string_view route : chat_routes) {
    const bool responses = route.ends_with("responses");
    for (const std::string_view no_call : no_calls) {
      SCOPED_TRACE(fmt::format("{}: {}", route, no_call));
      const Answer answer = converted(route, no_call);
      EXPECT_THAT(answer.parts, ElementsAre(responses ? "message" : "text"));
      EXPECT_EQ(answer.end, responses ? "completed" : "end_turn");
    }
  }
  for (const std::string_view route : {"gemini whole to anthropic", "gemini stream to anthropic"}) {
    SCOPED_TRACE(route);
    const Answer answer = converted(route, "");
    EXPECT_THAT(answer.parts, ElementsAre("text"));
    EXPECT_EQ(answer.end, "end_turn");
  }
}

}  // namespace
}  // namespace quilvane::test
