/*
 * Converts a finished Chat Completions reply into a Responses reply and supplies the id, status,
 * usage and tool item rules used for it. `chat_to_responses_response` validates the first choice,
 * settles the reasoning text, then appends output items in a fixed order: reasoning, message, tool
 * calls. The kind of each call item comes from looking its name up in the `ToolKindMap`, so the
 * map must describe the tools of the request being answered. Nothing here keeps state between
 * calls. `codex_error_from_upstream_body` stands apart and reshapes error bodies of several forms
 * into one.
 */
#include "convert/chat_to_responses_reply.h"

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/codex_chat_common.h"

namespace quilvane {
namespace {

// A count that is absent, or is not an unsigned integer, reads as zero instead of failing the
// conversion.
std::uint64_t count(JsonView value) { return value.u64().value_or(0); }

JsonObject output_text_part(std::string_view text) {
  return JsonObject{{"type", "output_text"}, {"text", text}, {"annotations", JsonArray{}}};
}

// Gives an object whatever the model wrote. Blank text becomes {}, a JSON object is passed on, and
// the rest is wrapped as it came: the bare text weather becomes {"query": "weather"}, and so does
// a JSON array or number, kept as text.
Json tool_search_arguments(std::string_view arguments) {
  if (is_blank(arguments)) return JsonObject{};
  if (auto parsed = parse_json(arguments); parsed && parsed->is_object()) return std::move(*parsed);
  return JsonObject{{"query", arguments}};
}

std::string dropped_calls_message(std::size_t dropped) {
  return fmt::format(
      "Upstream returned {} tool call(s) without a function name, leaving no usable tool call in this turn",
      dropped);
}

}  // namespace

// An id that already has the prefix is kept, so a second pass changes nothing: "chatcmpl-7" gives
// "resp_chatcmpl-7", and that gives itself.
std::string responses_id_from_chat_id(std::optional<std::string_view> chat_id) {
  const std::string_view base = chat_id.value_or("quilvane");
  if (base.starts_with("resp_")) return std::string(base);
  return "resp_" + std::string(base);
}

// No finish reason counts as completed. A caller that knows the answer was cut off has to pass a
// reason that says so.
ResponsesStatus responses_status_for_finish_reason(std::optional<std::string_view> finish_reason) {
  if (!finish_reason) return responses_status(AnswerEnd::Completed);
  return responses_status(answer_end_of_reason(ApiFormat::OpenAiChat, *finish_reason));
}

// Accepts both the Chat and the Responses names for the counts. For example, prompt_tokens 100,
// completion_tokens 20 and a cached count of 60 in prompt_tokens_details, with no total, give
// input 100, output 20, total 120 and cached 60. Usage that is no object gives a full set of
// zeros, so the reply has the same fields either way.
Json chat_usage_to_responses_usage(JsonView usage) {
  if (!usage.is_object()) {
    return JsonObject{{"input_tokens", 0},
                      {"input_tokens_details", JsonObject{{"cached_tokens", 0}}},
                      {"output_tokens", 0},
                      {"total_tokens", 0},
                      {"output_tokens_details", JsonObject{{"reasoning_tokens", 0}}}};
  }
  const JsonObject& object = *usage.object();
  // The name is chosen by presence, not by value: a null `prompt_tokens` counts as zero and
  // `input_tokens` is not consulted.
  const std::uint64_t input =
      count(object.contains("prompt_tokens") ? usage["prompt_tokens"] : usage["input_tokens"]);
  const std::uint64_t output =
      count(object.contains("completion_tokens") ? usage["completion_tokens"] : usage["output_tokens"]);
  const std::uint64_t total = usage["total_tokens"].u64().value_or(input + output);

  // The first place that holds an unsigned integer wins; counts from several places are not added
  // up, as they would describe the same tokens twice. A zero also wins and ends the search.
  std::uint64_t cached = 0;
  bool cached_from_top = false;
  if (auto value = usage["cache_read_input_tokens"].u64()) {
    cached = *value;
    cached_from_top = true;
  } else if (auto details = usage["prompt_tokens_details"]["cached_tokens"].u64()) {
    cached = *details;
  } else if (auto input_details = usage["input_tokens_details"]["cached_tokens"].u64()) {
    cached = *input_details;
  } else {
    cached = count(usage["prompt_cache_hit_tokens"]);
  }
  // The first details object with this field is chosen by presence; if its value is no unsigned
  // integer, the top-level creation count is used instead.
  JsonView write = usage["prompt_tokens_details"]["cache_write_tokens"];
  if (!write.exists()) write = usage["input_tokens_details"]["cache_write_tokens"];
  const std::uint64_t cache_write = write.u64().value_or(count(usage["cache_creation_input_tokens"]));

  JsonObject result{{"input_tokens", input}, {"output_tokens", output}, {"total_tokens", total}};
  // `cache_write_tokens` appears as soon as either count is above zero, so a cached count of 60
  // comes with an explicit write count of 0.
  result["input_tokens_details"] =
      cached || cache_write ? JsonObject{{"cached_tokens", cached}, {"cache_write_tokens", cache_write}}
                            : JsonObject{{"cached_tokens", 0}};
  // Copied whole so that further counters of the upstream survive; `reasoning_tokens` is added as
  // zero where it is missing.
  Json details = usage["completion_tokens_details"].is_object() ? usage["completion_tokens_details"].copy()
                                                                : Json(JsonObject{});
  if (!details.get_object().contains("reasoning_tokens")) details.get_object()["reasoning_tokens"] = 0;
  result["output_tokens_details"] = std::move(details);
  // Tied to where the count was found, not to its size: a top-level zero is repeated, while a
  // count from the details is not.
  if (cached_from_top) result["cache_read_input_tokens"] = cached;
  if (cache_write) result["cache_creation_input_tokens"] = cache_write;
  return result;
}

std::string tool_call_item_id(std::string_view call_id, std::string_view name, const ToolKindMap& tools) {
  return (is_custom_tool(tools, name) ? "ctc_" : "fc_") + std::string(call_id);
}

// Reverses the wrapping of free text as a function argument: {"input": "ls -la"} gives ls -la.
// Text that is not JSON, or has no string under "input", is returned unchanged, so input the model
// sent unwrapped is not lost.
std::string custom_tool_input_from_arguments(std::string_view arguments) {
  if (is_blank(arguments)) return "";
  if (auto parsed = parse_json(arguments)) {
    if (auto input = JsonView(*parsed)["input"].string(); input && parsed->is_object())
      return std::string(*input);
  }
  return std::string(arguments);
}

// A name missing from `tools` still gives a function call, under the name as sent. A known one is
// written under the name in its entry, which may differ from the name the upstream used. `item_id`
// is expected to come from `tool_call_item_id`, so that its prefix fits the item; the tool search
// item carries no id.
Json tool_call_item_for_name(std::string_view item_id, std::string_view status, std::string_view call_id,
                             std::string_view name, std::string_view arguments,
                             std::optional<std::string_view> reasoning, const ToolKindMap& tools) {
  const ToolKindEntry* entry = find_tool_kind(tools, name);
  Json item;
  if (!entry) {
    return function_call_item(item_id, status, call_id, name, arguments, reasoning);
  }
  switch (entry->kind) {
    case ToolKind::Function:
    case ToolKind::NamespacedFunction:
      item = function_call_item(item_id, status, call_id, entry->name, arguments, reasoning);
      if (entry->namespace_name && !entry->namespace_name->empty())
        item.get_object()["namespace"] = *entry->namespace_name;
      // Returns here because `function_call_item` was already given the reasoning; the kinds that
      // break out of the switch get it below.
      return item;
    case ToolKind::Custom:
      item = JsonObject{{"id", item_id},       {"type", "custom_tool_call"},
                        {"status", status},    {"call_id", call_id},
                        {"name", entry->name}, {"input", custom_tool_input_from_arguments(arguments)}};
      break;
    case ToolKind::ToolSearch:
      item = JsonObject{{"type", "tool_search_call"},
                        {"call_id", call_id},
                        {"status", status},
                        {"execution", "client"},
                        {"arguments", tool_search_arguments(arguments)}};
      break;
  }
  set_reasoning_content(item, reasoning);
  return item;
}

namespace {

/// The message's text and refusals as output parts, its text without the thinking `split` took out of it.
JsonArray message_parts(JsonView message, const std::optional<std::pair<std::string, std::string>>& split) {
  JsonArray parts;
  if (auto content = message["content"].string()) {
    // An empty remainder adds no part, so a reply that was all thinking produces no message item.
    std::string text = split ? split->second : std::string(*content);
    if (!text.empty()) parts.push_back(output_text_part(text));
  } else {
    // Reached when the content is not a string. `split` is made from string content alone, so text
    // in these parts is taken as it stands.
    for (const Json& element : message["content"].items()) {
      JsonView part(element);
      const std::string_view type = part["type"].text();
      if ((type == "output_text" || type == "text") && !part["text"].text().empty()) {
        parts.push_back(output_text_part(part["text"].text()));
      } else if (type == "refusal" && !part["refusal"].text().empty()) {
        parts.push_back(JsonObject{{"type", "refusal"}, {"refusal", part["refusal"].text()}});
      }
    }
  }
  // A refusal beside the content is kept as well and follows the content parts.
  if (!message["refusal"].text().empty())
    parts.push_back(JsonObject{{"type", "refusal"}, {"refusal", message["refusal"].text()}});
  return parts;
}

/// What became of the message's tool calls: how many had no name, and whether any was made an item.
struct CallsTaken {
  std::size_t dropped = 0;
  bool produced = false;
};

/// The message's tool calls, or its older single function call, as output items.
CallsTaken add_tool_calls(JsonArray& output, JsonView message, const std::optional<std::string>& reasoning,
                          const ToolKindMap& tools) {
  CallsTaken taken;
  // The same call id goes into the item id and the item, which keeps the two matched when the id
  // had to be made up.
  auto add_call = [&](std::string call_id, std::string_view name, JsonView arguments) {
    const std::string item_id = tool_call_item_id(call_id, name, tools);
    output.push_back(tool_call_item_for_name(item_id, "completed", call_id, name,
                                             canonical_arguments_text(arguments), reasoning, tools));
    taken.produced = true;
  };
  // An array here, even an empty one, settles the matter: the older `function_call` is then not
  // read.
  if (message["tool_calls"].is_array()) {
    const auto calls = message["tool_calls"].items();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      JsonView call(calls[i]);
      JsonView function = call["function"];
      const std::string_view name = function["name"].text();
      // A call without a name cannot be matched to a tool. It is counted, not failed at once,
      // because another call of the turn may still be usable.
      if (is_blank(name)) {
        ++taken.dropped;
        log::warn("[Codex] dropped tool call: index={} call_id_empty={} args_bytes={} tools_total={}", i,
                  call["id"].text().empty(), function["arguments"].text().size(), calls.size());
        continue;
      }
      // The made-up id uses the place in the upstream list, with dropped calls counted: the third
      // call gives "call_2" even if the first was dropped.
      std::string call_id =
          call["id"].text().empty() ? fmt::format("call_{}", i) : std::string(call["id"].text());
      add_call(std::move(call_id), name, function["arguments"]);
    }
  } else if (JsonView legacy = message["function_call"];
             legacy["name"].has_value() || legacy["arguments"].has_value()) {
    // A null or empty `function_call`, as some servers write beside a plain answer, is no call.
    std::string call_id = legacy["id"].text().empty() ? "call_0" : std::string(legacy["id"].text());
    if (is_blank(legacy["name"].text())) {
      ++taken.dropped;
      log::warn("[Codex] dropped legacy function_call: call_id={} args_bytes={}", call_id,
                legacy["arguments"].text().size());
    } else {
      add_call(std::move(call_id), legacy["name"].text(), legacy["arguments"]);
    }
  }
  return taken;
}

}  // namespace

// Reads the first choice and ignores further ones. The checks at the top fail on a shape that
// holds no answer; fields missing further down get defaults, such as a creation time of 0 and zero
// usage.
ConvertResult<Json> chat_to_responses_response(const Json& completion, const ToolKindMap& tools) {
  JsonView view(completion);
  JsonView choices = view["choices"];
  if (!choices.is_array()) return fail_transform("No choices in chat response");
  if (choices.items().empty()) return fail_transform("Empty choices in chat response");
  JsonView choice = choices[std::size_t{0}];
  if (!choice.is_object() || !choice.object()->contains("message"))
    return fail_transform("No message in chat choice");
  JsonView message = choice["message"];

  const std::string id = responses_id_from_chat_id(view["id"].string());
  const std::optional<std::string_view> finish_reason = choice["finish_reason"].string();
  const ResponsesStatus ended = responses_status_for_finish_reason(finish_reason);
  const std::string_view status = ended.status;

  // Separate reasoning fields take precedence over thinking found in tags. The split is made in
  // both cases, because `message_parts` needs the text without the tagged part even when its
  // thinking is not used.
  std::optional<std::string> reasoning = reasoning_text_of_message(message);
  std::optional<std::pair<std::string, std::string>> split;
  if (auto content = message["content"].string()) split = split_think_tags(*content);
  if (!reasoning && split && !split->first.empty()) reasoning = split->first;

  JsonArray output;
  if (reasoning) {
    output.push_back(
        JsonObject{{"id", "rs_" + id},
                   {"type", "reasoning"},
                   {"summary", JsonArray{JsonObject{{"type", "summary_text"}, {"text", *reasoning}}}}});
  }

  JsonArray parts = message_parts(message, split);
  if (!parts.empty()) {
    output.push_back(JsonObject{{"id", id + "_msg"},
                                {"type", "message"},
                                {"status", "completed"},
                                {"role", "assistant"},
                                {"content", std::move(parts)}});
  }

  // Comes last so that the calls follow the text, and passes the reasoning on so that each call
  // item carries it too.
  const CallsTaken calls = add_tool_calls(output, message, reasoning, tools);
  // A completed turn whose calls were all dropped would look like a finished answer while the
  // client waits for a call, so it fails, even if it has text. An incomplete status is let
  // through, since it already says that something is missing.
  if (status == "completed" && calls.dropped > 0 && !calls.produced)
    return fail_transform("{}", dropped_calls_message(calls.dropped));

  JsonObject response{{"id", id},
                      {"object", "response"},
                      {"created_at", view["created"].u64().value_or(0)},
                      {"status", status},
                      {"model", view["model"].text()},
                      {"output", std::move(output)},
                      {"usage", chat_usage_to_responses_usage(view["usage"])}};
  if (ended.incomplete_reason)
    response["incomplete_details"] = JsonObject{{"reason", *ended.incomplete_reason}};
  return Json(std::move(response));
}

// A null pointer means no body and a JSON string is taken as the message itself. Otherwise the
// fields come from the "error" value, or from the body when it has none. For example,
// {"base_resp": {"status_code": 7, "status_msg": "busy"}} gives the message busy, the type
// upstream_error and the code 7.
Json codex_error_from_upstream_body(const Json* body) {
  auto error_object = [](std::string message, std::string type, Json code, Json param) {
    return Json(JsonObject{{"error", JsonObject{{"message", std::move(message)},
                                                {"type", std::move(type)},
                                                {"code", std::move(code)},
                                                {"param", std::move(param)}}}});
  };
  if (!body)
    return error_object("Upstream returned an empty error response", "upstream_error", nullptr, nullptr);
  if (body->is_string())
    return error_object(std::string(body->get_string()), "upstream_error", nullptr, nullptr);
  JsonView value(body);
  JsonView source = value.is_object() && value.object()->contains("error") ? value["error"] : value;

  JsonView deciding;
  bool decided = false;
  if (const JsonObject* object = source.object()) {
    // The first key present decides, even with a value that is no string. With "message": null
    // beside a "detail", the detail is not tried and the message becomes the whole source as JSON.
    for (std::string_view key : {"message", "detail", "status_msg"}) {
      if (object->contains(key)) {
        deciding = source[key];
        decided = true;
        break;
      }
    }
  }
  if (!decided) deciding = source["base_resp"]["status_msg"];
  std::string message;
  if (auto text = deciding.string()) {
    message = std::string(*text);
  } else if (auto own = source.string()) {
    message = std::string(*own);
  } else {
    message = write_json(source.copy());
  }
  std::string type(source["type"].string().value_or("upstream_error"));
  // The code keeps its JSON type, so a number stays a number. A "code" that is present wins even
  // when null; `status_code` is read when there is none.
  Json code = source.object() && source.object()->contains("code") ? source["code"].copy()
              : source["base_resp"]["status_code"].exists()        ? source["base_resp"]["status_code"].copy()
                                                                   : Json();
  Json param = source["param"].exists() ? source["param"].copy() : Json();
  return error_object(std::move(message), std::move(type), std::move(code), std::move(param));
}

}  // namespace quilvane
