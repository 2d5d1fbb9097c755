/*
 * Converts one whole Chat Completions reply into an Anthropic message. The outer shape is checked
 * first and a bad one ends the conversion with an error; further in, members of the wrong kind are
 * skipped or replaced by defaults. Content is gathered as thinking, then text, then tool uses, and
 * whether a tool was used feeds into the stop reason.
 */
#include "convert/chat_to_anthropic_response.h"

#include "base/log.h"
#include "base/saturating.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

// Text that does not parse becomes an empty object, so a tool call with broken arguments is kept.
// Valid JSON of any kind passes through unchanged.
Json parsed_or_empty(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json(JsonObject());
}

JsonObject tool_use(std::string_view id, std::string_view name, Json input) {
  return JsonObject{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// None for a value that is no unsigned integer, which lets the value_or chains below move on to
// the next source.
std::optional<std::uint64_t> count(JsonView value) { return value.u64(); }

JsonObject anthropic_usage(JsonView usage) {
  if (!usage.is_object()) return JsonObject{{"input_tokens", 0}, {"output_tokens", 0}};
  const std::uint64_t cache_read =
      count(usage["cache_read_input_tokens"])
          .value_or(count(usage["prompt_tokens_details"]["cached_tokens"]).value_or(0));
  std::uint64_t cache_creation = 0;
  if (const auto top = count(usage["cache_creation_input_tokens"])) {
    cache_creation = *top;
  } else if (const JsonView nested = usage["prompt_tokens_details"]["cache_write_tokens"]; nested.exists()) {
    // Once this member is present it decides: if it is no count it reads as 0, and
    // input_tokens_details is not consulted.
    cache_creation = count(nested).value_or(0);
  } else {
    cache_creation = count(usage["input_tokens_details"]["cache_write_tokens"]).value_or(0);
  }
  std::uint64_t input = count(usage["prompt_tokens"]).value_or(0);
  // Each comparison keeps the unsigned subtraction from wrapping. A prompt of 1000 with 800 read
  // and 300 written goes to 200 and then to 0.
  input = input > cache_read ? input - cache_read : 0;
  input = input > cache_creation ? input - cache_creation : 0;
  JsonObject object{
      {"input_tokens", saturating_cast<std::uint32_t>(input)},
      {"output_tokens", saturating_cast<std::uint32_t>(count(usage["completion_tokens"]).value_or(0))}};
  if (cache_read != 0) object["cache_read_input_tokens"] = cache_read;
  if (cache_creation != 0) object["cache_creation_input_tokens"] = cache_creation;
  return object;
}

// used_tools matters only when the reply gives no finish reason as a string: the result is then
// "tool_use" or null. A given reason always wins.
Json stop_reason(JsonView finish_reason, bool used_tools) {
  const auto reason = finish_reason.string();
  if (!reason) return used_tools ? Json("tool_use") : Json();
  const AnswerEnd end = answer_end_of_reason(ApiFormat::OpenAiChat, *reason);
  if (end == AnswerEnd::Completed && *reason != "stop")
    log::warn("[Claude/OpenAI] Unknown finish_reason in non-streaming response: {}", *reason);
  return Json(anthropic_stop_reason(end));
}

}  // namespace

ConvertResult<JsonObject> chat_to_anthropic_response(const Json& body) {
  const JsonView reply(body);
  const JsonView choices = reply["choices"];
  if (!choices.is_array()) return fail_transform("No choices in response");
  if (choices.items().empty()) return fail_transform("Empty choices array");
  // Only the first choice is converted; an Anthropic message holds a single answer.
  const JsonView choice = choices[0];
  if (!choice.is_object() || !choice["message"].exists()) return fail_transform("No message in choice");
  const JsonView message = choice["message"];

  JsonArray content;
  bool used_tools = false;
  if (message.is_object()) {
    if (const auto reasoning = message["reasoning_content"].string(); reasoning && !reasoning->empty()) {
      content.emplace_back(JsonObject{{"type", "thinking"}, {"thinking", *reasoning}});
    }
    // Empty or missing text adds no block, so the callers can pass members on unchecked.
    auto add_text = [&](std::optional<std::string_view> text) {
      if (text && !text->empty()) content.emplace_back(JsonObject{{"type", "text"}, {"text", *text}});
    };
    // Content is either a string or a list of parts. This line takes the string and the loop below
    // takes the parts.
    add_text(message["content"].string());
    for (const Json& item : message["content"].items()) {
      const JsonView part(item);
      const JsonView type = part["type"];
      if (type == "text" || type == "output_text") add_text(part["text"].string());
      if (type == "refusal") add_text(part["refusal"].string());
    }
    add_text(message["refusal"].string());

    const auto calls = message["tool_calls"].items();
    for (const Json& item : calls) {
      const JsonView call(item);
      // Missing arguments, or arguments that are no string, count as "{}".
      const auto arguments = call["function"]["arguments"].string().value_or("{}");
      content.emplace_back(
          tool_use(call["id"].text(), call["function"]["name"].text(), parsed_or_empty(arguments)));
      used_tools = true;
    }
    const JsonView legacy = message["function_call"];
    // The older single call is used only when there are no tool calls, so a reply that carries
    // both forms does not yield the call twice. It needs a name or arguments to count.
    if (calls.empty() && legacy.exists() &&
        (!legacy["name"].text().empty() || legacy["arguments"].exists())) {
      const JsonView arguments = legacy["arguments"];
      // Here the arguments may already be JSON instead of text; an object or array is copied as it
      // is.
      Json input = arguments.is_object() || arguments.is_array() ? arguments.copy()
                   : arguments.is_string()                       ? parsed_or_empty(arguments.text())
                                                                 : Json(JsonObject());
      content.emplace_back(tool_use(legacy["id"].text(), legacy["name"].text(), std::move(input)));
      used_tools = true;
    }
  }

  // A message that is no object still gives a reply, with empty content.
  return JsonObject{{"id", reply["id"].text()},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", std::move(content)},
                    {"model", reply["model"].text()},
                    {"stop_reason", stop_reason(choice["finish_reason"], used_tools)},
                    {"stop_sequence", nullptr},
                    {"usage", anthropic_usage(reply["usage"])}};
}

}  // namespace quilvane
