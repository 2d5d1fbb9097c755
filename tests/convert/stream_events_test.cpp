// The one table of what each format's stream events say of the answer.
#include "convert/stream_events.h"

#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane {
namespace {

// One event as a format's stream carries it, and what reading it must give. The views refer to
// string literals, which live as long as the program, so a row owns no text.
struct Case {
  ApiFormat format;
  // Empty for an event that arrives without a name and has to be recognised by its payload alone,
  // such as by the "type" member in the Anthropic rows.
  std::optional<std::string_view> name;
  std::string_view data;
  EventRole role;
  // Rows that leave this out still check it: the reading must then report no end. A Terminal event
  // can be such a row. Anthropic's "message_stop" carries no end, because the stop reason comes in
  // "message_delta", which is Output with an end.
  std::optional<AnswerEnd> end = std::nullopt;
};

// Each row is read twice, from parsed JSON and from an index of the same text, and both readings
// must match it. A call gets one event and nothing about the events before it, so the order of the
// rows does not matter.
TEST(StreamEvents, EachFormatsEventsSayWhatTheyDo) {
  using enum EventRole;
  constexpr auto anthropic = ApiFormat::Anthropic;
  constexpr auto chat = ApiFormat::OpenAiChat;
  constexpr auto responses = ApiFormat::OpenAiResponses;
  constexpr auto gemini = ApiFormat::GeminiNative;
  // The near misses carry the rules. An "error" member outranks the event's name, even when its
  // key is spelled with an escaped first letter that a search of the raw text would not find.
  // "finish_reason" inside a content string is just text, while the member of that name ends a
  // chat answer unless it is null. A delta with empty text is Quiet, and a payload in another
  // format's shape is Foreign. A Gemini "STOP" next to a functionCall is ToolUse, not Completed.
  const Case cases[] = {
      {anthropic, "message_start", R"({"type":"message_start","message":{"id":"m"}})", Quiet},
      {anthropic, "ping", R"({"type":"ping"})", Quiet},
      {anthropic, std::nullopt, R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
       Quiet},
      {anthropic, std::nullopt, R"({"type":"content_block_start","content_block":{"type":"tool_use"}})",
       Output},
      {anthropic, std::nullopt, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}})",
       Output},
      {anthropic, std::nullopt, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
       Quiet},
      {anthropic, std::nullopt, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", Output,
       AnswerEnd::Length},
      {anthropic, std::nullopt, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", Output,
       AnswerEnd::Refusal},
      {anthropic, "message_stop", R"({"type":"message_stop"})", Terminal},
      {anthropic, "error", R"({"type":"error","error":{"type":"overloaded_error"}})", Error,
       AnswerEnd::Error},
      {anthropic, std::nullopt, R"({"choices":[{"delta":{"content":"hi"}}]})", Foreign},
      {anthropic, "content_block_delta",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}})", Output},
      {anthropic, "content_block_delta", R"({"type":"content_block_delta","error":{"message":"cut"}})", Error,
       AnswerEnd::Error},
      {anthropic, "content_block_stop", R"({"type":"content_block_stop","\u0065rror":{"message":"cut"}})",
       Error, AnswerEnd::Error},
      {chat, std::nullopt, R"({"choices":[{"delta":{"role":"assistant","content":""}}]})", Quiet},
      {chat, std::nullopt, R"({"choices":[{"delta":{"content":"hi"}}]})", Output},
      {chat, std::nullopt, R"({"choices":[{"delta":{"content":"hi"},"finish_reason":null}],"usage":null})",
       Output},
      {chat, std::nullopt, R"({"choices":[{"delta":{"content":"\"usage\":null"},"finish_reason":"stop"}]})",
       Terminal, AnswerEnd::Completed},
      {chat, std::nullopt, R"({"choices":[{"delta":{"content":"finish_reason"},"finish_reason": "length"}]})",
       Terminal, AnswerEnd::Length},
      {chat, std::nullopt, R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", Output},
      {chat, std::nullopt, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", Terminal,
       AnswerEnd::ToolUse},
      {chat, std::nullopt, R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})", Terminal,
       AnswerEnd::Refusal},
      {chat, std::nullopt, R"({"choices":[],"usage":{"prompt_tokens":1}})", Quiet},
      {chat, std::nullopt, R"({"error":{"message":"overloaded"}})", Error, AnswerEnd::Error},
      {chat, "message_start", R"({"type":"message_start"})", Foreign},
      {responses, "response.created", R"({"response":{"status":"in_progress"}})", Quiet},
      {responses, "response.created", R"({"response":{"status":"failed"}})", Error, AnswerEnd::Error},
      {responses, "response.output_item.added", R"({"item":{"type":"message"}})", Quiet},
      {responses, "response.output_text.delta", R"({"delta":""})", Quiet},
      {responses, "response.output_text.delta", R"({"delta":"hi"})", Output},
      {responses, "response.web_search_call.searching", R"({"item_id":"ws"})", Output},
      {responses, "response.completed", R"({"response":{"status":"completed"}})", Terminal,
       AnswerEnd::Completed},
      {responses, "response.incomplete",
       R"({"response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})",
       Terminal, AnswerEnd::Length},
      {responses, "response.completed",
       R"({"response":{"status":"completed","output":[{"type":"function_call","name":"f"}]}})", Terminal,
       AnswerEnd::ToolUse},
      {responses, "response.completed",
       R"({"response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})", Terminal,
       AnswerEnd::Refusal},
      {responses, std::nullopt, R"({"candidates":[]})", Foreign},
      {gemini, std::nullopt, R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", Quiet},
      {gemini, std::nullopt, R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", Output},
      {gemini, std::nullopt,
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]},"finishReason":"STOP"}]})",
       Terminal, AnswerEnd::ToolUse},
      {gemini, std::nullopt, R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", Terminal,
       AnswerEnd::Length},
      {gemini, std::nullopt, R"({"promptFeedback":{"blockReason":"SAFETY"}})", Terminal, AnswerEnd::Refusal},
      {gemini, std::nullopt, R"({"usageMetadata":{"promptTokenCount":1}})", Quiet},
      {gemini, std::nullopt, R"({"error":{"code":503}})", Error, AnswerEnd::Error},
      {gemini, "response.created", R"({"type":"response.created"})", Foreign},
  };
  int plain = 0;
  for (const Case& c : cases) {
    // All rows share the checks below, so a failure would not show which row it belongs to without
    // this.
    SCOPED_TRACE(fmt::format("{} {} {}", api_format_id(c.format), c.name.value_or(""), c.data));
    const Json data = test::json(c.data);
    const auto reading = read_stream_event(c.format, c.name, JsonView(data));
    EXPECT_EQ(reading.role, c.role);
    EXPECT_EQ(reading.end, c.end);
    // Read by one scan into an index, the event says the same.
    const auto indexed = IndexedJson::read(c.data);
    // This has to be an ASSERT because the next line dereferences the result. It leaves the whole
    // test, so neither the remaining rows nor the checks after the loop run.
    ASSERT_TRUE(indexed);
    const auto from_index = read_stream_event(c.format, c.name, indexed->root());
    EXPECT_EQ(from_index.role, c.role);
    EXPECT_EQ(from_index.end, c.end);
    // The table has no column for this value, so the two readings are held to each other and not
    // to an expected one.
    EXPECT_EQ(from_index.foreign, reading.foreign);
    // An event known by its name and text to carry only output is one the table reads so.
    if (is_plain_output_event(c.format, c.name, c.data)) {
      // The check runs one way: a row the shortcut accepts must carry no error, no end and nothing
      // foreign, while a row it turns down is not held against it. Accepting the
      // "content_block_delta" row that has an "error" member would fail here, since that row reads
      // as Error. Quiet is allowed because a delta with empty text reads so.
      ++plain;
      EXPECT_TRUE(reading.role == Output || reading.role == Quiet);
      EXPECT_EQ(reading.end, std::nullopt);
    }
  }
  // Without this count the block above could pass by never running, if the shortcut turned every
  // row down. A new row that the shortcut accepts has to raise the number.
  EXPECT_EQ(plain, 6);
  // The marker has no payload, so the format alone decides: it ends a chat stream, but says
  // nothing in an Anthropic one, where "message_stop" is the Terminal event.
  EXPECT_EQ(read_done_marker(chat).role, Terminal);
  EXPECT_EQ(read_done_marker(anthropic).role, Quiet);
}

// Covers answers that arrive as one JSON body. They must map to the same ends as the stream
// events, so that a caller sees no difference between the two ways of answering.
TEST(StreamEvents, AWholeAnswerSaysHowItEndedAsItsStreamWould) {
  struct Whole {
    ApiFormat format;
    std::string_view answer;
    std::optional<AnswerEnd> end;
  };
  // A status or finish reason is not enough by itself. A "completed" Responses answer is Completed
  // with a message in its output but ToolUse with a "custom_tool_call". "incomplete" with no
  // reason given counts as Length. An answer with a null stop reason, or a candidate with text but
  // no finishReason, has no end at all.
  const Whole cases[] = {
      {ApiFormat::Anthropic, R"({"stop_reason":"refusal"})", AnswerEnd::Refusal},
      {ApiFormat::Anthropic, R"({"stop_reason":null})", std::nullopt},
      {ApiFormat::OpenAiChat, R"({"choices":[{"finish_reason":"content_filter"}]})", AnswerEnd::Refusal},
      {ApiFormat::OpenAiChat, R"({"choices":[{"finish_reason":"tool_calls"}]})", AnswerEnd::ToolUse},
      {ApiFormat::OpenAiResponses, R"({"status":"completed","output":[{"type":"message"}]})",
       AnswerEnd::Completed},
      {ApiFormat::OpenAiResponses, R"({"status":"completed","output":[{"type":"custom_tool_call"}]})",
       AnswerEnd::ToolUse},
      {ApiFormat::OpenAiResponses, R"({"status":"incomplete"})", AnswerEnd::Length},
      {ApiFormat::OpenAiResponses, R"({"status":"failed"})", AnswerEnd::Error},
      {ApiFormat::GeminiNative, R"({"promptFeedback":{"blockReason":"OTHER"}})", AnswerEnd::Refusal},
      {ApiFormat::GeminiNative,
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]},"finishReason":"STOP"}]})",
       AnswerEnd::ToolUse},
      {ApiFormat::GeminiNative, R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", std::nullopt},
  };
  for (const Whole& c : cases) {
    SCOPED_TRACE(c.answer);
    const Json answer = test::json(c.answer);
    EXPECT_EQ(answer_end_of_whole(c.format, JsonView(answer)), c.end);
  }
  // And each end in the words of the Anthropic and Responses clients.
  EXPECT_EQ(anthropic_stop_reason(AnswerEnd::Refusal), "refusal");
  // Going out to a client, a refusal is told by the reason beside the status, not by a status of
  // its own.
  EXPECT_EQ(responses_status(AnswerEnd::Refusal).incomplete_reason, "content_filter");
  // Tool use shares "completed" with an ordinary finish, so the status alone cannot be turned back
  // into the end; the output items tell the two apart, as in the table above.
  EXPECT_EQ(responses_status(AnswerEnd::ToolUse).status, "completed");
}

}  // namespace
}  // namespace quilvane
