/*
 * Plays two-turn conversations through the converters: a Responses request goes to the upstream's
 * format, a canned upstream reply comes back, and its items return as input of the next request
 * together with the tool's output. What must survive the trip is the reasoning, the call id and
 * the namespace of the tool. The other tests cover CodexChatHistory, which records the calls of
 * past replies and puts them back into a request that holds a call's output without the call. A
 * reply has to be recorded before a request that depends on it is restored.
 */
#include <gtest/gtest.h>

#include "convert/anthropic_content_parts.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/codex_chat_history.h"
#include "convert/responses_to_anthropic_request.h"
#include "convert/responses_to_chat_request.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

// A Codex turn with a namespaced tool and reasoning, asked of the upstream, answered, and sent back.
const Json kTools = json(R"([{"type":"namespace","name":"crm","tools":[
  {"type":"function","name":"find","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}]}])");

// The model is the one thing that varies, as it steers how the reasoning effort is sent on. The
// tools are the shared namespaced one, so both routes have to flatten the same name.
Json turn_one(std::string_view model) {
  Json request =
      json(R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"find bob"}]}],
                          "reasoning":{"effort":"high"},"stream":false})");
  request.get_object()["model"] = model;
  request.get_object()["tools"] = kTools;
  return request;
}

// The client sends the reply's items back with the tool's output.
Json turn_two(const Json& turn_one_request, const Json& reply) {
  // Works on a copy, so the first request stays as it was and can be used for several second
  // turns.
  Json request = turn_one_request;
  JsonArray& input = request.get_object()["input"].get_array();
  for (const Json& item : JsonView(reply)["output"].items()) input.push_back(item);
  // The id has to equal the one in the upstream replies of both tests, since a result is paired
  // with its call by id alone.
  input.push_back(json(R"({"type":"function_call_output","call_id":"call_1","output":"bob@example.org"})"));
  return request;
}

TEST(CodexRoundTrip, TowardsChatRestoresReasoningAndTheNamespacedCall) {
  const Json first = turn_one("deepseek-chat");
  const JsonObject upstream_request = responses_to_chat_request(first, nullptr);
  // Chat functions have no namespace, so crm and find travel as one name joined by two
  // underscores.
  EXPECT_EQ(member(upstream_request, "tools")[std::size_t{0}]["function"]["name"], "crm__find");

  const Json completion = json(R"({"id":"c1","model":"deepseek-chat","choices":[{"finish_reason":"tool_calls",
      "message":{"role":"assistant","content":null,"reasoning_content":"look him up",
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"crm__find","arguments":"{\"q\": \"bob\"}"}}]}}]})");
  // The map is built from the original request, not from the converted one: it is what allows
  // crm__find to be split back into its two names.
  const Json reply = must(chat_to_responses_response(completion, tool_kind_map_from_request(first)));
  // The reasoning item comes first in the output, so the call is at index 1.
  JsonView call = JsonView(reply)["output"][1];
  EXPECT_EQ(call["name"], "find");
  EXPECT_EQ(call["namespace"], "crm");
  // The space after the colon is gone because the arguments are written anew, not copied.
  EXPECT_EQ(call["arguments"], R"({"q":"bob"})");

  const JsonObject second = responses_to_chat_request(turn_two(first, reply), nullptr);
  JsonView messages = member(second, "messages");
  // Four input items make three messages: the reasoning item and the call fold into one assistant
  // message between the user's and the tool's.
  ASSERT_EQ(messages.items().size(), 3u);
  JsonView assistant = messages[1];
  EXPECT_EQ(assistant["reasoning_content"], "look him up");
  EXPECT_EQ(assistant["tool_calls"][std::size_t{0}]["function"]["name"], "crm__find");
  EXPECT_EQ(assistant["tool_calls"][std::size_t{0}]["id"], "call_1");
  EXPECT_EQ(messages[2]["role"], "tool");

  // A client that leaves the call out gets it back from the history.
  CodexChatHistory history;
  history.record_response(reply);
  Json without_call = turn_two(first, reply);
  JsonArray& input = without_call.get_object()["input"].get_array();
  // The input is the user message, the reasoning, the call and the output, so the call sits at
  // index 2.
  input.erase(input.begin() + 2);  // the function_call item
  // The request names no earlier response. The call is found by its id alone, which works because
  // just one recorded response has it.
  EXPECT_EQ(history.restore_input(without_call), 1u);
  EXPECT_EQ(JsonView(without_call)["input"][2]["type"], "function_call");
  EXPECT_EQ(JsonView(without_call)["input"][3]["type"], "function_call_output");
}

TEST(CodexRoundTrip, TowardsAnthropicReplaysTheThinkingBlockAndTheCall) {
  const Json first = turn_one("claude-opus-4-6");
  const JsonObject upstream_request = must(responses_to_anthropic_request(first, kDefaultAnthropicMaxTokens));
  EXPECT_EQ(member(upstream_request, "thinking").copy(), json(R"({"type":"adaptive"})"));
  EXPECT_EQ(member(upstream_request, "tools")[std::size_t{0}]["name"], "crm__find");

  // Kept as a value of its own so that the replayed block can be compared with it whole. The
  // signature covers the thinking, so a changed text would be refused upstream.
  const Json thinking = json(R"({"type":"thinking","thinking":"look him up","signature":"sig-1"})");
  Json message = json(R"({"id":"msg_1","model":"claude-opus-4-6","stop_reason":"tool_use",
      "content":[{"type":"tool_use","id":"call_1","name":"crm__find","input":{"q":"bob"}}],
      "usage":{"input_tokens":5,"output_tokens":6}})");
  JsonArray& content = message.get_object()["content"].get_array();
  // The thinking goes in front of the tool_use, the order in which the Messages API gives and
  // expects them.
  content.insert(content.begin(), thinking);
  const Json reply = must(anthropic_to_responses_response(message, tool_kind_map_from_request(first)));
  EXPECT_EQ(JsonView(reply)["output"][std::size_t{0}]["type"], "reasoning");
  EXPECT_EQ(JsonView(reply)["output"][1]["namespace"], "crm");

  const JsonObject second =
      must(responses_to_anthropic_request(turn_two(first, reply), kDefaultAnthropicMaxTokens));
  JsonView messages = member(second, "messages");
  ASSERT_EQ(messages.items().size(), 3u);
  // The second request starts the assistant turn with the same block, signature included. It
  // travelled through the client inside the reasoning item.
  EXPECT_EQ(messages[1]["content"][std::size_t{0}].copy(), thinking);
  EXPECT_EQ(messages[1]["content"][1].copy(),
            json(R"({"type":"tool_use","id":"call_1","name":"crm__find","input":{"q":"bob"}})"));
  EXPECT_EQ(messages[2]["content"][std::size_t{0}]["tool_use_id"], "call_1");
  // The history can be replayed, so the upstream may think again.
  EXPECT_EQ(member(second, "thinking")["type"], "adaptive");
}

TEST(CodexChatHistory, InsertsEachMissingCallBeforeTheRunThatHoldsItsOutput) {
  CodexChatHistory history;
  // Both calls belong to one response. The request below still has A, though with blank arguments,
  // and has lost B altogether.
  history.record_response(json(R"({"id":"r1","output":[
      {"type":"function_call","call_id":"A","name":"f","arguments":"{}"},
      {"type":"function_call","call_id":"B","name":"g","arguments":"{}"}]})"));
  Json request = json(R"({"input":[{"type":"function_call","call_id":"A","name":"f","arguments":""},
      {"type":"function_call_output","call_id":"A","output":"a"},
      {"type":"message","role":"user","content":"next"},
      {"type":"function_call_output","call_id":"B","output":"b"}]})");
  EXPECT_EQ(history.restore_input(request), 2u);  // B inserted, A's blank arguments filled
  std::vector<std::string> outline;
  for (const Json& item : JsonView(request)["input"].items())
    outline.push_back(fmt::format("{}:{}", JsonView(item)["type"].text(), JsonView(item)["call_id"].text()));
  // B goes right before its own output and not beside A, since a call has to stand directly before
  // the results that answer it. The user message has no call id, hence the bare colon.
  EXPECT_THAT(outline, ::testing::ElementsAre("function_call:A", "function_call_output:A",
                                              "message:", "function_call:B", "function_call_output:B"));
  EXPECT_EQ(JsonView(request)["input"][std::size_t{0}]["arguments"], "{}");
}

TEST(CodexChatHistory, AmbiguousCallsNeedThePreviousResponseAndOldOnesAreEvicted) {
  CodexChatHistory history;
  // Two responses use the same call id C. Each names its function after its own response id, so
  // the restored name shows which of the two was chosen.
  for (std::string_view id : {"r1", "r2"})
    history.record_response(json(fmt::format(
        R"({{"id":"{}","output":[{{"type":"function_call","call_id":"C","name":"{}","arguments":"{{}}"}}]}})",
        id, id)));
  const Json orphan = json(R"({"input":[{"type":"function_call_output","call_id":"C","output":"x"}]})");
  Json request = orphan;
  // Two calls fit and nothing tells them apart, so none is inserted: a wrong guess would give the
  // model a call it did not make in this conversation.
  EXPECT_EQ(history.restore_input(request), 0u);
  EXPECT_TRUE(JsonView(request)["input"].is_array());
  request = orphan;
  request.get_object()["previous_response_id"] = "r2";
  EXPECT_EQ(history.restore_input(request), 1u);
  EXPECT_EQ(JsonView(request)["input"][std::size_t{0}]["name"], "r2");

  // These responses have ids of their own, so they replace nothing and push the history over its
  // limit.
  for (int i = 0; i < 512; ++i)
    history.record_response(json(fmt::format(
        R"({{"id":"x{}","output":[{{"type":"function_call","call_id":"D{}","name":"f"}}]}})", i, i)));
  EXPECT_EQ(history.size(), CodexChatHistory::kMaxResponses);
  request = orphan;
  request.get_object()["previous_response_id"] = "r2";
  // The same request that found r2 before now finds nothing, so naming the response does not help
  // once it has been dropped.
  EXPECT_EQ(history.restore_input(request), 0u);
}

TEST(CodexChatHistory, RecorderRecordsItemsOfACutStream) {
  CodexChatHistory history;
  CodexChatHistoryRecorder recorder;
  // The stream stops without response.completed. The finished item is enough to record the call,
  // under the response id given by the first event.
  const std::string stream =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r9\"}}\n\n"
      "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,"
      "\"item\":{\"type\":\"function_call\",\"call_id\":\"E\",\"name\":\"f\"}}\n\n";
  // One byte at a time, so the recorder has to keep partial lines between calls. It never holds
  // the history itself: feed returns what it found, and apply writes that into the history.
  for (char c : stream) CodexChatHistoryRecorder::apply(history, recorder.feed(std::string_view(&c, 1)));
  Json request = json(R"({"input":[{"type":"function_call_output","call_id":"E"}]})");
  EXPECT_EQ(history.restore_input(request), 1u);
}

}  // namespace
}  // namespace quilvane::test
