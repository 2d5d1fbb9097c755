/*
 * Reads one event of an answer stream into a role and, where the event says so, how the answer
 * ended. The event's type is settled first, then its shape is compared with the known formats, and
 * an event that belongs to another format goes no further than that. The rest go to the reader of
 * the stream's own format. The readers are templates over the JSON view, so a parsed document and
 * an index give the same reading. Reason strings of single events and of whole answers go through
 * the same table, `answer_end_of_reason`. No state is kept between events.
 */
#include "convert/stream_events.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {
namespace {

using Role = EventRole;

// Only a string of at least one byte counts, so an opening delta such as {"content":""} is not yet
// output.
template <class View>
bool has_text(View value, std::string_view key) {
  const auto text = value[key].string();
  return text && !text->empty();
}

/// The event's type: its "event:" name, else its data's "type".
template <class View>
std::optional<std::string_view> type_of(std::optional<std::string_view> name, View data) {
  if (name && !name->empty()) return name;
  return data["type"].string();
}

StreamEventReading quiet() { return {}; }
StreamEventReading output() { return {Role::Output}; }
// Without an `end` the reading says that the answer is whole but not how it ended, as for
// Anthropic's "message_stop", whose reason came in the "message_delta" before it.
StreamEventReading terminal(std::optional<AnswerEnd> end = std::nullopt) { return {Role::Terminal, end}; }
StreamEventReading error() { return {Role::Error, AnswerEnd::Error}; }

// "error" is left out on purpose of the shape test: Responses streams use that type too, and
// listing it here would turn their errors into foreign events.
bool is_anthropic_event(std::string_view type) {
  return is_one_of(type, {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
                          "message_delta", "message_stop", "ping"});
}

template <class View>
StreamEventReading anthropic_event(std::optional<std::string_view> type, View data) {
  // Tested before the types, so an error in the data wins whatever the event is called.
  if (type == "error" || data["error"].has_value()) return error();
  if (type == "message_start" || type == "ping" || type == "content_block_stop") return quiet();
  if (type == "message_stop") return terminal();
  // This event tells the reason but does not close the stream, so it is output with an `end`:
  // "max_tokens" gives {Output, Length}. Only "message_stop" makes the answer whole.
  if (type == "message_delta") {
    if (const auto reason = data["delta"]["stop_reason"].string())
      return {Role::Output, answer_end_of_reason(ApiFormat::Anthropic, *reason)};
    return output();
  }
  // A text or thinking block usually opens empty and says nothing until its first delta. Another
  // kind, such as "tool_use", counts as output at once, since its opening already tells of a call.
  if (type == "content_block_start") {
    const View block = data["content_block"];
    const std::string_view kind = block["type"].text();
    if (kind == "text") return has_text(block, "text") ? output() : quiet();
    if (kind == "thinking") return has_text(block, "thinking") ? output() : quiet();
    return output();
  }
  if (type == "content_block_delta") {
    const View delta = data["delta"];
    // Just these three kinds can be empty and so quiet, as a first `partial_json` of "" is. A
    // delta of another kind is output without a look at its contents.
    if (is_one_of(delta["type"].text(), {"text_delta", "thinking_delta", "input_json_delta"}))
      return has_text(delta, "text") || has_text(delta, "thinking") || has_text(delta, "partial_json")
                 ? output()
                 : quiet();
    return output();
  }
  return output();
}

template <class View>
StreamEventReading chat_event(View data) {
  if (data["error"].has_value()) return error();
  const View choices = data["choices"];
  // A chunk without a choices array is quiet when it has counts or names itself a chunk. With an
  // empty array the loop below does not run, and the reading stays quiet as well.
  if (!choices.is_array())
    return data["usage"].is_object() || data["object"] == "chat.completion.chunk" ? quiet() : output();
  StreamEventReading reading;
  for (const auto& element : choices.items()) {
    const View choice(element);
    // A finish reason outweighs whatever else the chunk carries, so this returns at once: "length"
    // gives {Terminal, Length} even beside a last piece of text. An empty reason is taken as none.
    if (const auto reason = choice["finish_reason"].string(); reason && !reason->empty())
      return terminal(answer_end_of_reason(ApiFormat::OpenAiChat, *reason));
    if (choice["message"].is_object()) reading = output();
    const View delta = choice["delta"];
    for (const std::string_view key : {"content", "reasoning_content", "reasoning", "refusal"})
      if (has_text(delta, key)) reading = output();
    // A tool call counts by being there, even while its arguments are still empty, unlike the text
    // keys above.
    if (!delta["tool_calls"].items().empty() || delta["function_call"].is_object()) reading = output();
  }
  return reading;
}

template <class View>
bool is_tool_call_item(View item) {
  return is_one_of(item["type"].text(), {"function_call", "custom_tool_call", "local_shell_call"});
}

// Serves both whole answers and the event that closes a Responses stream. None means that the
// answer does not say, which lets the caller put in its own default.
template <class View>
std::optional<AnswerEnd> end_of_whole(ApiFormat format, View answer) {
  switch (format) {
    case ApiFormat::Anthropic:
      if (const auto reason = answer["stop_reason"].string()) return answer_end_of_reason(format, *reason);
      return std::nullopt;
    case ApiFormat::OpenAiChat:
      if (const auto reason = answer["choices"][std::size_t{0}]["finish_reason"].string();
          reason && !reason->empty())
        return answer_end_of_reason(format, *reason);
      return std::nullopt;
    case ApiFormat::OpenAiResponses: {
      const auto status = answer["status"].string();
      if (!status) return std::nullopt;
      if (is_one_of(*status, {"failed", "cancelled"})) return AnswerEnd::Error;
      // An incomplete answer that gives no reason is read as "max_output_tokens", hence Length.
      if (*status == "incomplete")
        return answer_end_of_reason(
            format, answer["incomplete_details"]["reason"].string().value_or("max_output_tokens"));
      if (*status != "completed") return std::nullopt;
      // The status has no word for tool use, so the output items are searched: "completed" with a
      // "function_call" item gives ToolUse.
      const bool calls = std::ranges::any_of(answer["output"].items(),
                                             [](const auto& item) { return is_tool_call_item(View(item)); });
      return calls ? AnswerEnd::ToolUse : AnswerEnd::Completed;
    }
    case ApiFormat::GeminiNative: {
      // Looked at first because a blocked prompt may come without any candidate to read a reason
      // from.
      if (answer["promptFeedback"]["blockReason"].exists()) return AnswerEnd::Refusal;
      const View candidate = answer["candidates"][std::size_t{0}];
      const auto reason = candidate["finishReason"].string();
      if (!reason || reason->empty()) return std::nullopt;
      const AnswerEnd end = answer_end_of_reason(format, *reason);
      const bool calls = std::ranges::any_of(candidate["content"]["parts"].items(), [](const auto& part) {
        return View(part)["functionCall"].exists();
      });
      // A call changes only a normal end: "STOP" with a `functionCall` part gives ToolUse, while
      // "MAX_TOKENS" with one stays Length.
      return end == AnswerEnd::Completed && calls ? AnswerEnd::ToolUse : end;
    }
  }
  return std::nullopt;
}

template <class View>
StreamEventReading responses_event(std::optional<std::string_view> type, View data) {
  // Lifecycle events wrap the response object and others carry their fields directly; `subject`
  // lets the error and status tests below serve both.
  const View subject = data["response"].exists() ? data["response"] : data;
  const auto status = subject["status"].string();
  if (type == "error" || type == "response.failed" || subject["error"].has_value() ||
      (subject.is_object() && status && is_one_of(*status, {"failed", "cancelled"})))
    return error();
  // Past this line `type` holds a value, which the dereferences below rely on.
  if (!type) return quiet();
  if (*type == "response.completed" || *type == "response.incomplete") {
    // The response it closes says how the answer ended; an incomplete one that does not say ran out.
    const AnswerEnd told = *type == "response.completed" ? AnswerEnd::Completed : AnswerEnd::Length;
    // The response's own account comes first, so a "response.completed" whose output holds a
    // function call ends in ToolUse. `told` is used only where the response gives no end.
    return terminal(end_of_whole(ApiFormat::OpenAiResponses, subject).value_or(told));
  }
  // An added item is quiet even when it is a tool call; its later events count as the output.
  if (is_one_of(*type,
                {"response.created", "response.in_progress", "response.queued", "response.output_item.added",
                 "response.content_part.added", "response.reasoning_summary_part.added"}))
    return quiet();
  // Matches by suffix, so text, argument and reasoning deltas share one rule. A delta that is not
  // a string falls through to output.
  if (type->ends_with(".delta") && data["delta"].is_string())
    return data["delta"].text().empty() ? quiet() : output();
  return output();
}

template <class View>
StreamEventReading gemini_event(View data) {
  if (data["error"].has_value()) return error();
  if (data["promptFeedback"]["blockReason"].exists()) return terminal(AnswerEnd::Refusal);
  StreamEventReading reading;
  for (const auto& element : data["candidates"].items()) {
    const View candidate(element);
    // Starts anew for each candidate, so that a call made by one does not change how another's end
    // is read.
    bool calls = false;
    for (const auto& element_part : candidate["content"]["parts"].items()) {
      const View part(element_part);
      if (!part.is_object()) continue;
      if (has_text(part, "text")) reading = output();
      for (const auto& member : part.members()) {
        // Text was judged above, and a thought flag or signature is no output alone. Any other
        // member makes the part output, so a kind of part unknown here still counts.
        if (is_one_of(member.key(), {"text", "thought", "thoughtSignature"})) continue;
        reading = output();
        calls = calls || member.key() == "functionCall";
      }
    }
    if (const auto reason = candidate["finishReason"].string(); reason && !reason->empty()) {
      const AnswerEnd end = answer_end_of_reason(ApiFormat::GeminiNative, *reason);
      return terminal(end == AnswerEnd::Completed && calls ? AnswerEnd::ToolUse : end);
    }
  }
  // An event with none of these three members has an unknown shape and is passed as output. One
  // with only counts keeps the quiet reading.
  if (!data["candidates"].is_array() && !data["promptFeedback"].is_object() &&
      !data["usageMetadata"].is_object())
    return output();
  return reading;
}

/// The format an event of this type belongs to by its shape alone.
template <class View>
std::optional<ApiFormat> format_of_event(std::optional<std::string_view> type, View data) {
  // The type is tried before the data's members, so a typed event is placed without looking at its
  // data.
  if (type && is_anthropic_event(*type)) return ApiFormat::Anthropic;
  if (type && type->starts_with("response.")) return ApiFormat::OpenAiResponses;
  if (data["choices"].is_array() || data["object"] == "chat.completion.chunk") return ApiFormat::OpenAiChat;
  if (data["candidates"].is_array() || data["promptFeedback"].is_object()) return ApiFormat::GeminiNative;
  return std::nullopt;
}

template <class View>
StreamEventReading read_event(ApiFormat format, std::optional<std::string_view> name, View data) {
  // The type is read once, for the shape and for the table.
  const auto type = type_of(name, data);
  // Must come before the table, whose readers take unknown shapes for output. A "message_start" in
  // a Chat stream gives {Foreign, none, Anthropic}.
  if (const auto other = format_of_event(type, data); other && *other != format)
    return {Role::Foreign, std::nullopt, other};
  switch (format) {
    case ApiFormat::Anthropic: return anthropic_event(type, data);
    case ApiFormat::OpenAiChat: return chat_event(data);
    case ApiFormat::OpenAiResponses: return responses_event(type, data);
    case ApiFormat::GeminiNative: return gemini_event(data);
  }
  return output();
}

}  // namespace

std::optional<ApiFormat> stream_format_of_event(std::optional<std::string_view> name, JsonView data) {
  return format_of_event(type_of(name, data), data);
}

StreamEventReading read_stream_event(ApiFormat format, std::optional<std::string_view> name, JsonView data) {
  return read_event(format, name, data);
}

StreamEventReading read_stream_event(ApiFormat format, std::optional<std::string_view> name,
                                     JsonIndexView data) {
  return read_event(format, name, data);
}

namespace {

/// Whether every `"key"` in the text is a member that is null. A quote inside a string is escaped, so the key
/// in quotes is a key, or a whole string, which no ":null" follows.
bool null_wherever_named(std::string_view data, std::string_view quoted_key) {
  // A key that never appears passes. The match is exact, so `"usage":null` passes while `"usage":
  // null`, with a blank, does not; a miss only means that the event's data is read in full.
  for (std::size_t at = data.find(quoted_key); at != std::string_view::npos;
       at = data.find(quoted_key, at + quoted_key.size())) {
    if (data.substr(at + quoted_key.size()).substr(0, 5) != ":null") return false;
  }
  return true;
}

}  // namespace

bool is_plain_output_event(ApiFormat format, std::optional<std::string_view> name, std::string_view data) {
  // Searches the whole text, so an answer that merely mentions the word is declined too; that
  // costs a full reading, never a wrong one.
  if (data.contains("error") || data.contains("\\u")) return false;
  switch (format) {
    // The name decides the type before the data's.
    case ApiFormat::Anthropic:
      // "message_start", "message_delta" and "message_stop" are absent because they bring counts
      // or an end, which the caller has to read.
      return name &&
             is_one_of(*name, {"content_block_start", "content_block_delta", "content_block_stop", "ping"});
    // A chunk ends the answer by a finish reason, and counts in its usage.
    case ApiFormat::OpenAiChat:
      // A named event is declined, since its name could place it in another format.
      return !name && null_wherever_named(data, "\"finish_reason\"") &&
             null_wherever_named(data, "\"usage\"");
    case ApiFormat::OpenAiResponses:
    case ApiFormat::GeminiNative: return false;
  }
  return false;
}

// Outside Chat the marker stays quiet, so it cannot make a stream whole that lacks its own last
// event.
StreamEventReading read_done_marker(ApiFormat format) {
  return format == ApiFormat::OpenAiChat ? terminal() : quiet();
}

std::string stream_cut_text(ApiFormat format) {
  return fmt::format("the {} upstream's stream ended before its last event", api_format_display_name(format));
}

// A reason not listed reads as Completed, except in Responses. Gemini has no reason for tool use,
// so its callers look for `functionCall` parts themselves.
AnswerEnd answer_end_of_reason(ApiFormat format, std::string_view reason) {
  switch (format) {
    case ApiFormat::Anthropic:
      if (is_one_of(reason, {"max_tokens", "model_context_window_exceeded"})) return AnswerEnd::Length;
      if (reason == "refusal") return AnswerEnd::Refusal;
      if (reason == "tool_use") return AnswerEnd::ToolUse;
      return AnswerEnd::Completed;
    case ApiFormat::OpenAiChat:
      if (reason == "length") return AnswerEnd::Length;
      if (reason == "content_filter") return AnswerEnd::Refusal;
      if (is_one_of(reason, {"tool_calls", "function_call"})) return AnswerEnd::ToolUse;
      return AnswerEnd::Completed;
    case ApiFormat::OpenAiResponses:
      if (reason == "content_filter") return AnswerEnd::Refusal;
      // Responses gives a reason only for an incomplete answer, so an unknown one is still an
      // answer cut short.
      return AnswerEnd::Length;
    case ApiFormat::GeminiNative:
      if (reason == "MAX_TOKENS") return AnswerEnd::Length;
      if (is_one_of(reason, {"SAFETY", "RECITATION", "SPII", "BLOCKLIST", "PROHIBITED_CONTENT"}))
        return AnswerEnd::Refusal;
      return AnswerEnd::Completed;
  }
  return AnswerEnd::Completed;
}

std::optional<AnswerEnd> answer_end_of_whole(ApiFormat format, JsonView answer) {
  return end_of_whole(format, answer);
}

// ToolUse maps to "completed" because the calls in the output tell the rest, as `end_of_whole`
// reads them back.
ResponsesStatus responses_status(AnswerEnd end) {
  switch (end) {
    case AnswerEnd::Length: return {"incomplete", "max_output_tokens"};
    case AnswerEnd::Refusal: return {"incomplete", "content_filter"};
    case AnswerEnd::Completed:
    case AnswerEnd::ToolUse:
    case AnswerEnd::Error: break;
  }
  return {"completed", std::nullopt};
}

// Several reasons may fold into one: "model_context_window_exceeded" is read as Length and comes
// back as "max_tokens".
std::string_view anthropic_stop_reason(AnswerEnd end) {
  switch (end) {
    case AnswerEnd::Length: return "max_tokens";
    case AnswerEnd::Refusal: return "refusal";
    case AnswerEnd::ToolUse: return "tool_use";
    case AnswerEnd::Completed:
    case AnswerEnd::Error: break;
  }
  return "end_turn";
}

}  // namespace quilvane
