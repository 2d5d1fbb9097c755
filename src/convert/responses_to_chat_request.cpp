/*
 * Walks a Responses input list in order and builds the Chat message list, then assembles the rest
 * of the request around it. InputConversion holds what cannot be placed yet: calls waiting to form
 * one assistant turn, media taken out of tool results, and reasoning waiting for an assistant
 * message. Each item either adds to that state or flushes it, so the order of the flushes decides
 * the order of the messages. Once the input is used up, passes over the whole list drop unanswered
 * calls, fill in reasoning and merge system messages. Tools are mapped first, because calls in the
 * history must carry the same flat names as the definitions sent.
 */
#include "convert/responses_to_chat_request.h"

#include "base/canonical_json.h"
#include "base/text.h"
#include "convert/anthropic_to_chat_request.h"
#include "convert/codex_chat_common.h"
#include "convert/tool_media.h"

namespace quilvane {
namespace {

// --- input items to messages ---

struct InputConversion {
  // The caller's array, appended to in place; it may already hold a system message, so positions
  // are counted from its start and not from the first input item.
  JsonArray& messages;
  const ToolKindMap& tools;
  // Consecutive calls gather here and leave as one assistant message, so parallel calls share a
  // turn.
  JsonArray pending_tool_calls;
  // Media found in tool results waits here until the run of tool messages is over. A user message
  // between two results would end the run that drop_unanswered_tool_calls scans, and the later
  // calls would look unanswered.
  JsonArray pending_media;
  std::optional<std::string> pending_reasoning;
  // Position in messages of the assistant turn that late reasoning may still join. It stays set
  // across tool messages and is cleared by a system or user message that goes through
  // append_message.
  std::optional<std::size_t> last_assistant_index;

  void push_media() { push_media_user_message(messages, std::exchange(pending_media, {})); }

  void add_pending_reasoning(std::optional<std::string_view> text) {
    if (!text || is_blank(*text)) return;
    // Separate reasoning items add up, with a blank line between them, until an assistant message
    // takes them.
    std::string_view trimmed = trim(*text);
    if (pending_reasoning && !pending_reasoning->empty()) {
      pending_reasoning->append("\n\n").append(trimmed);
    } else {
      pending_reasoning = std::string(trimmed);
    }
  }

  // The same reasoning repeated on every call of a turn is collected once.
  void merge_pending_reasoning(std::optional<std::string_view> text) {
    if (!text || is_blank(*text)) return;
    std::string_view trimmed = trim(*text);
    // This is a substring test: with "plan A\n\nplan B" pending, a call repeating "plan B" adds
    // nothing.
    if (pending_reasoning && pending_reasoning->find(trimmed) != std::string::npos) return;
    add_pending_reasoning(trimmed);
  }

  void attach_reasoning_to_message(Json& message) {
    // The exchange empties the pending text even when nothing is attached, so reasoning cannot
    // leak into a later turn.
    auto reasoning = std::exchange(pending_reasoning, std::nullopt);
    if (reasoning && !is_blank(*reasoning) && message.is_object())
      append_reasoning_content(message.get_object(), *reasoning);
  }

  // Reasoning followed by a non-assistant message, or by the end of the input, belongs to the turn
  // before it. With no assistant turn to take it, the text is dropped.
  void attach_reasoning_to_last_assistant() {
    auto reasoning = std::exchange(pending_reasoning, std::nullopt);
    if (!reasoning || is_blank(*reasoning) || !last_assistant_index ||
        *last_assistant_index >= messages.size())
      return;
    Json& message = messages[*last_assistant_index];
    if (JsonView(message)["role"] == "assistant") append_reasoning_content(message.get_object(), *reasoning);
  }

  // Tool messages leave the index alone because they still belong to the assistant turn that made
  // the calls.
  void track_last_assistant(std::size_t index, const Json& message) {
    JsonView role = JsonView(message)["role"];
    if (role == "assistant") {
      last_assistant_index = index;
    } else if (role != "tool") {
      last_assistant_index.reset();
    }
  }

  void flush_pending_tool_calls() {
    if (pending_tool_calls.empty()) return;
    // Waiting media comes from results of an earlier turn, so it has to precede the new assistant
    // message.
    push_media();
    Json message = JsonObject{
        {"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::exchange(pending_tool_calls, {})}};
    // Reasoning gathered before and on the calls goes onto the turn that carries them, which then
    // becomes the last assistant turn.
    attach_reasoning_to_message(message);
    last_assistant_index = messages.size();
    messages.push_back(std::move(message));
  }

  void append_message(Json message) {
    // The index is taken before the push, when size() is still the position the message is about
    // to get.
    track_last_assistant(messages.size(), message);
    messages.push_back(std::move(message));
  }
};

// Chat knows "system" where Responses may say "developer"; a role not listed here is sent as
// "user".
std::string_view chat_role_for(std::string_view role) {
  if (role == "system" || role == "developer") return "system";
  if (role == "assistant" || role == "tool") return role;
  return "user";
}

// Content that is not an array is copied as it stands. An array becomes a list of Chat parts only
// when it holds media; otherwise its texts are joined by newlines into one string, so ["a", "b"]
// as text parts gives "a\nb". Parts of other types are skipped, and an array with nothing usable
// gives an empty string.
Json chat_content_from_parts(JsonView content) {
  if (!content.is_array()) return content.copy();
  JsonArray parts;
  std::vector<std::string> texts;
  bool has_media = false;
  for (const Json& element : content.items()) {
    JsonView part(element);
    auto type = part["type"].string();
    if (!part.is_object() || !type) continue;
    if (is_one_of(*type, {"text", "input_text", "output_text"}) || *type == "refusal") {
      auto text = part[*type == "refusal" ? "refusal" : "text"].string();
      if (!text || text->empty()) continue;
      // Texts are kept twice, since whether the string or the part list is returned is known only
      // after the last part.
      texts.emplace_back(*text);
      parts.push_back(JsonObject{{"type", "text"}, {"text", *text}});
    } else if (*type == "input_image") {
      JsonView url = part["image_url"];
      if (!url.exists()) continue;
      // Chat expects an object with a "url" here, while Responses usually gives the bare string;
      // an object passes through with its other fields.
      Json image = url.is_object()   ? url.copy()
                   : url.is_string() ? Json(JsonObject{{"url", url.text()}})
                                     : Json(JsonObject{{"url", ""}});
      parts.push_back(JsonObject{{"type", "image_url"}, {"image_url", std::move(image)}});
      has_media = true;
    } else if (*type == "input_file") {
      auto file = copy_file_part_fields(part);
      if (!file) continue;
      parts.push_back(JsonObject{{"type", "file"}, {"file", std::move(*file)}});
      has_media = true;
    } else if (*type == "input_audio") {
      if (!part["input_audio"].exists()) continue;
      parts.push_back(JsonObject{{"type", "input_audio"}, {"input_audio", part["input_audio"].copy()}});
      has_media = true;
    }
  }
  if (has_media) return parts;
  return Json(join(texts, "\n"));
}

std::vector<std::string> collect_part_texts_or_content(JsonView parts) {
  std::vector<std::string> texts;
  for (const Json& element : parts.items()) {
    JsonView part(element);
    // Tries "text", then "content", then the element itself as a plain string; the first that is a
    // string wins, and it is left out if empty.
    auto text = part["text"].string();
    if (!text) text = part["content"].string();
    if (!text) text = part.string();
    if (text && !text->empty()) texts.emplace_back(*text);
  }
  return texts;
}

std::optional<std::string> reasoning_item_text(JsonView item) {
  if (!item.is_object()) return std::nullopt;
  // Direct text fields win over the summary. A "content" that is an array is not a string, so the
  // search moves on to the next key.
  for (std::string_view key : {"reasoning_content", "content", "text"})
    if (auto text = item[key].string(); text && !text->empty()) return std::string(*text);
  JsonView summary = item["summary"];
  if (summary.is_array()) {
    auto texts = collect_part_texts_or_content(summary);
    if (texts.empty()) return std::nullopt;
    return join(texts, "\n\n");
  }
  if (auto text = summary.string(); text && !text->empty()) return std::string(*text);
  return std::nullopt;
}

// The call id of a call item: "call_id" when present (a non-string gives ""), else "id".
std::string call_item_id(JsonView item) {
  JsonView id = item.object()->contains("call_id") ? item["call_id"] : item["id"];
  return std::string(id.text());
}

Json chat_tool_call(std::string id, std::string name, std::string arguments) {
  return JsonObject{{"id", std::move(id)},
                    {"type", "function"},
                    {"function", JsonObject{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

void convert_message_item(InputConversion& state, JsonView item) {
  const JsonObject* object = item.object();
  if (!object || (!object->contains("role") && !object->contains("content"))) {
    // Hosted-tool items and item references carry nothing the Chat format can hold.
    if (state.pending_media.empty()) state.flush_pending_tool_calls();
    return;
  }
  // Flushing calls first pushes any waiting media ahead of them; the separate push covers the case
  // where no calls were pending. Both must come before the new message is appended.
  state.flush_pending_tool_calls();
  state.push_media();
  const std::string_view role = chat_role_for(item["role"].is_string() ? item["role"].text() : "user");
  Json message = JsonObject{
      {"role", role},
      {"content", object->contains("content") ? chat_content_from_parts(item["content"]) : Json()}};
  if (role == "assistant") {
    // An assistant message takes its own reasoning together with what reasoning items before it
    // left pending.
    auto reasoning = reasoning_text_of_message(item);
    state.add_pending_reasoning(reasoning);
    state.attach_reasoning_to_message(message);
  } else {
    // This has to run before append_message, which clears the last assistant index on a system or
    // user message.
    state.attach_reasoning_to_last_assistant();
  }
  state.append_message(std::move(message));
}

// A content part standing directly in the input list, outside a message, is wrapped in a
// one-element array so that it converts like ordinary message content. Without a role it counts as
// the user's.
void convert_bare_part(InputConversion& state, JsonView item) {
  state.flush_pending_tool_calls();
  state.push_media();
  const std::string_view role = item["role"].is_string() ? chat_role_for(item["role"].text()) : "user";
  const Json parts = JsonArray{item.copy()};
  Json message = JsonObject{{"role", role}, {"content", chat_content_from_parts(parts)}};
  if (role == "assistant") {
    state.attach_reasoning_to_message(message);
  } else {
    state.attach_reasoning_to_last_assistant();
  }
  state.append_message(std::move(message));
}

// Only queues the call. The assistant message is made by the next flush, usually when the first
// output arrives, so two calls followed by two outputs give one assistant message and two tool
// messages.
void convert_call(InputConversion& state, JsonView item, std::string_view type) {
  auto reasoning = reasoning_text_of_message(item);
  state.merge_pending_reasoning(reasoning);
  std::string id = call_item_id(item);
  if (type == "function_call") {
    auto namespace_name = item["namespace"].string();
    // A namespaced function must be called by the flat name its definition was registered under,
    // or the history would mention a tool the request does not define.
    std::string name = registered_tool_name(state.tools, item["name"].text(), namespace_name);
    state.pending_tool_calls.push_back(
        chat_tool_call(std::move(id), std::move(name), canonical_arguments_text(item["arguments"])));
  } else if (type == "custom_tool_call") {
    // The free-form input is wrapped as {"input": ...}, the shape of the single parameter that
    // register_custom_tool declares. A missing input becomes an empty string.
    Json input = item["input"].exists() ? item["input"].copy() : Json("");
    state.pending_tool_calls.push_back(
        chat_tool_call(std::move(id), std::string(item["name"].text()),
                       to_canonical_json(JsonObject{{"input", std::move(input)}})));
  } else {
    std::string arguments = item["arguments"].exists() ? to_canonical_json(*item["arguments"].get()) : "{}";
    state.pending_tool_calls.push_back(chat_tool_call(std::move(id), "tool_search", std::move(arguments)));
  }
}

void push_tool_message(InputConversion& state, std::string call_id, std::string content) {
  // Goes straight into the list, past track_last_assistant, because a tool message does not change
  // which assistant turn is last.
  state.messages.push_back(
      JsonObject{{"role", "tool"}, {"tool_call_id", std::move(call_id)}, {"content", std::move(content)}});
}

void convert_function_output(InputConversion& state, JsonView item) {
  // The assistant message with the calls must stand before the result that answers them. After the
  // first output of a group the queue is empty and this does nothing.
  state.flush_pending_tool_calls();
  std::string call_id(item["call_id"].text());
  JsonView output = item["output"];
  std::string content;
  if (auto split = split_tool_result_media(output.get())) {
    JsonArray labelled;
    append_labelled_tool_media(labelled, call_id, split->media);
    // Labelled with the call id, because the media will travel in a user message apart from the
    // result it came from.
    for (Json& part : labelled) state.pending_media.push_back(std::move(part));
    content = std::move(split->text);
  } else if (!output.exists()) {
    content = "";
  } else if (output.is_string()) {
    // Text that comes from a string and text that comes from a JSON value both go through
    // canonical form, so equal results tend to read the same from one request to the next.
    content = canonicalize_json_text(output.text());
  } else {
    content = to_canonical_json(*output.get());
  }
  push_tool_message(state, std::move(call_id), std::move(content));
}

// Unlike a function output, the whole item is serialized as the tool message's content, so fields
// besides "output" reach the model too.
void convert_item_output(InputConversion& state, JsonView item) {
  state.flush_pending_tool_calls();
  std::string call_id(item["call_id"].text());
  // Media is taken out of a copy; the untouched item is what gets serialized when no media was
  // found.
  Json copy = item.copy();
  JsonArray media;
  if (Json* output = find_member(copy, "output")) {
    const Json placeholder = JsonObject{{"type", "text"}, {"text", kToolMediaMovedText}};
    extract_tool_result_media(*output, media, MediaMode::ImagesOnly, placeholder, kToolMediaMovedText);
  }
  std::string content;
  if (!media.empty()) {
    JsonArray labelled;
    append_labelled_tool_media(labelled, call_id, media);
    for (Json& part : labelled) state.pending_media.push_back(std::move(part));
    content = to_canonical_json(copy);
  } else {
    content = to_canonical_json(*item.get());
  }
  push_tool_message(state, std::move(call_id), std::move(content));
}

void convert_input_item(InputConversion& state, const Json& element) {
  JsonView item(element);
  const std::string_view type = item["type"].text();
  if (type == "reasoning") {
    state.add_pending_reasoning(reasoning_item_text(item));
  } else if (is_one_of(type, {"input_text", "input_file", "input_image", "input_audio"})) {
    convert_bare_part(state, item);
  } else if (is_one_of(type, {"function_call", "custom_tool_call", "tool_search_call"})) {
    convert_call(state, item, type);
  } else if (type == "function_call_output") {
    convert_function_output(state, item);
  } else if (type == "custom_tool_call_output" || type == "tool_search_output") {
    convert_item_output(state, item);
  } else {
    // Items with no type or another type land here, which is how plain role and content messages
    // are converted.
    convert_message_item(state, item);
  }
}

// A call the client cut short, which no tool message answers, is left out of its assistant turn: a Chat
// upstream refuses calls without their results. A turn left with neither calls nor text goes.
void drop_unanswered_tool_calls(JsonArray& messages) {
  JsonArray kept;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Json& message = messages[i];
    JsonArray* calls = JsonView(message)["role"] == "assistant" ? find_array(message, "tool_calls") : nullptr;
    if (calls && !calls->empty()) {
      // These views point into later messages, which stay in place until the loop reaches them;
      // moving messages earlier would leave the views dangling.
      std::vector<std::string_view> answered;
      // Only the unbroken run of tool messages right after the turn counts. For calls a and b
      // followed by a result for a alone, b is removed and a stays.
      for (std::size_t next = i + 1; next < messages.size() && JsonView(messages[next])["role"] == "tool";
           ++next)
        answered.push_back(JsonView(messages[next])["tool_call_id"].text());
      JsonArray answered_calls;
      for (Json& call : *calls)
        if (std::ranges::find(answered, JsonView(call)["id"].text()) != answered.end())
          answered_calls.push_back(std::move(call));
      *calls = std::move(answered_calls);
      if (calls->empty()) {
        message.get_object().erase("tool_calls");
        const JsonView content = JsonView(message)["content"];
        // Turns made by flush_pending_tool_calls have null content, so one that loses all its
        // calls disappears, along with any reasoning attached to it.
        if (content.is_null() || (content.string() && content.text().empty())) continue;
      }
    }
    kept.push_back(std::move(message));
  }
  messages = std::move(kept);
}

// Chat upstreams that think want reasoning on every assistant tool-call message.
void fill_tool_call_reasoning(JsonArray& messages) {
  for (Json& message : messages) {
    JsonView view(message);
    if (view["role"] != "assistant" || view["tool_calls"].items().empty()) continue;
    // Real reasoning is kept; the fixed text goes only where it is missing or blank.
    if (auto text = view["reasoning_content"].string(); text && !is_blank(*text)) continue;
    message.get_object()["reasoning_content"] = "tool call";
  }
}

// --- the request ---

std::vector<std::string> collect_part_texts(JsonView parts) {
  std::vector<std::string> texts;
  for (const Json& element : parts.items()) {
    JsonView part(element);
    auto text = part["text"].string();
    if (!text) text = part.string();
    if (text && !text->empty()) texts.emplace_back(*text);
  }
  return texts;
}

// Gathers system messages with string content, from wherever they stand, into one at the front,
// joined by blank lines in their original order. Blank ones vanish, and if all were blank no
// system message is made. A system message whose content is a part list keeps its place among the
// others.
void merge_system_messages(JsonArray& messages) {
  std::vector<std::string> kept;
  JsonArray rest;
  bool any_system = false;
  for (Json& message : messages) {
    JsonView view(message);
    if (view["role"] == "system" && view["content"].is_string()) {
      any_system = true;
      if (!is_blank(view["content"].text())) kept.emplace_back(view["content"].text());
      continue;
    }
    rest.push_back(std::move(message));
  }
  if (!any_system) {
    // The loop has already moved the messages out, so they must be put back even when there is
    // nothing to merge.
    messages = std::move(rest);
    return;
  }
  JsonArray merged;
  if (!kept.empty()) merged.push_back(JsonObject{{"role", "system"}, {"content", join(kept, "\n\n")}});
  for (Json& message : rest) merged.push_back(std::move(message));
  messages = std::move(merged);
}

enum class ThinkingState { Unset, On, Off };

// Unset means the client said nothing and the vendor's default stands. A null "reasoning" turns
// thinking off, while an object without an effort string counts as on. The request must be an
// object, which responses_to_chat_request checks first.
ThinkingState thinking_state(JsonView request) {
  JsonView effort = request["reasoning"]["effort"];
  if (auto text = effort.string()) {
    return is_one_of(ascii_lower(trim(*text)), {"off", "disabled", "none"}) ? ThinkingState::Off
                                                                            : ThinkingState::On;
  }
  if (!request.object()->contains("reasoning")) return ThinkingState::Unset;
  return request["reasoning"].is_null() ? ThinkingState::Off : ThinkingState::On;
}

// Translates the client's effort word into one the vendor accepts; nullopt means no effort value
// is sent. The level comparisons rely on ReasoningEffort being declared from weakest to strongest.
std::optional<std::string> effort_value(const ChatReasoningProfile& profile, std::string_view word) {
  const std::string mode = profile.effort_value_mode.value_or("passthrough");
  auto level = parse_reasoning_effort(word);
  if (mode == "zen") {
    // Picks the weakest listed level that is at least the requested one, else the strongest
    // listed. With low, high and max listed, "medium" gives "high"; with only low and medium
    // listed, "xhigh" gives "medium". The catalog's own spelling is returned.
    if (!profile.catalog_reasoning_levels || !level) return std::nullopt;
    const std::string* best_at_least = nullptr;
    std::optional<ReasoningEffort> best_at_least_level;
    const std::string* highest = nullptr;
    std::optional<ReasoningEffort> highest_level;
    for (const std::string& listed : *profile.catalog_reasoning_levels) {
      auto listed_level = parse_reasoning_effort(listed);
      if (!listed_level) continue;
      if (*listed_level >= *level && (!best_at_least_level || *listed_level < *best_at_least_level)) {
        best_at_least = &listed;
        best_at_least_level = listed_level;
      }
      if (!highest_level || *listed_level >= *highest_level) {
        highest = &listed;
        highest_level = listed_level;
      }
    }
    if (best_at_least) return *best_at_least;
    if (highest) return *highest;
    return std::nullopt;
  }
  if (mode == "low_high") {
    // Minimal and low become "low"; everything else, including a word that is not recognized,
    // becomes "high".
    return std::string(level && *level <= ReasoningEffort::Low ? "low" : "high");
  }
  if (mode == "deepseek") {
    // From xhigh upwards the answer is "max". Lower levels and unrecognized words give "high".
    return std::string(level && *level >= ReasoningEffort::XHigh ? "max" : "high");
  }
  if (!level) return std::nullopt;
  // Caps max and ultra at "xhigh"; the levels below pass through unchanged.
  if (mode == "openrouter" && *level >= ReasoningEffort::XHigh) return std::string("xhigh");
  return std::string(word);
}

void apply_reasoning(JsonObject& output, JsonView request, std::string_view model,
                     const ChatReasoningProfile* profile) {
  if (!profile) {
    // Without a profile the effort is copied untranslated, and only for model ids known to reason.
    JsonView reasoning = request["reasoning"];
    if (is_reasoning_model_id(model) && reasoning.is_object() && reasoning.object()->contains("effort"))
      output["reasoning_effort"] = reasoning["effort"].copy();
    return;
  }
  const ThinkingState state = thinking_state(request);
  if (state == ThinkingState::Unset) return;
  const bool on = state == ThinkingState::On;
  const bool supports_effort = profile->supports_effort.value_or(false);
  if (profile->supports_thinking.value_or(false) || supports_effort) {
    const std::string param = ascii_lower(trim(profile->thinking_param.value_or("thinking")));
    // The on/off switch is an object for "thinking" and a plain boolean for the other two names;
    // any other configured name writes no switch.
    if (param == "thinking") {
      output["thinking"] = JsonObject{{"type", on ? "enabled" : "disabled"}};
    } else if (param == "enable_thinking" || param == "reasoning_split") {
      output[param] = on;
    }
  }
  const std::string target = ascii_lower(trim(profile->effort_param.value_or("reasoning_effort")));
  std::optional<std::string> value;
  if (!on) {
    // Only the nested form can say "none". For "reasoning_effort", switching off sends no effort
    // field and is left to the thinking switch above.
    if (target == "reasoning.effort") value = "none";
  } else if (auto effort = request["reasoning"]["effort"].string(); supports_effort && effort) {
    value = effort_value(*profile, ascii_lower(trim(*effort)));
  }
  if (!value) return;
  if (target == "reasoning_effort" && on) {
    output["reasoning_effort"] = *value;
  } else if (target == "reasoning.effort") {
    output["reasoning"] = JsonObject{{"effort", *value}};
  }
}

Json chat_tool_choice(JsonView choice, const ToolKindMap& tools) {
  if (!choice.is_object()) return choice.copy();
  const std::string_view type = choice["type"].text();
  auto named = [](std::string name) {
    return Json(JsonObject{{"type", "function"}, {"function", JsonObject{{"name", std::move(name)}}}});
  };
  // The choice must name the tool as it appears in the definitions, so a namespaced function is
  // looked up by its flat name. Plain strings such as "auto" are copied.
  if (type == "function")
    return named(registered_tool_name(tools, choice["name"].text(), choice["namespace"].string()));
  if (type == "custom") return named(std::string(choice["name"].text()));
  if (type == "tool_search") return named("tool_search");
  return choice.copy();
}

void copy_if_present(JsonObject& output, std::string_view to, JsonView request, std::string_view from) {
  if (request[from].exists()) output[to] = request[from].copy();
}

}  // namespace

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view text) {
  // Case and surrounding spaces are ignored, so " High " parses as High.
  const std::string word = ascii_lower(trim(text));
  static constexpr std::pair<std::string_view, ReasoningEffort> kLevels[] = {
      {"minimal", ReasoningEffort::Minimal}, {"low", ReasoningEffort::Low},
      {"medium", ReasoningEffort::Medium},   {"high", ReasoningEffort::High},
      {"xhigh", ReasoningEffort::XHigh},     {"max", ReasoningEffort::Max},
      {"ultra", ReasoningEffort::Ultra}};
  for (const auto& [name, level] : kLevels)
    if (word == name) return level;
  return std::nullopt;
}

void responses_input_to_chat_messages(const Json* input, JsonArray& messages, const ToolKindMap& tools) {
  InputConversion state{messages, tools, {}, {}, {}, {}};
  if (input) {
    if (input->is_string()) {
      messages.push_back(JsonObject{{"role", "user"}, {"content", *input}});
    } else if (const auto* array = input->if_array()) {
      for (const Json& item : *array) convert_input_item(state, item);
    } else if (input->is_object()) {
      convert_input_item(state, *input);
    }
  }
  // Leftover state is flushed at the end: media first, as it belongs to results already written,
  // then calls, then reasoning that no later message claimed.
  state.push_media();
  state.flush_pending_tool_calls();
  state.attach_reasoning_to_last_assistant();
  // Runs only after reasoning is attached, because removing messages shifts the positions
  // last_assistant_index refers to. Filling comes last so that it sees only the calls that remain.
  drop_unanswered_tool_calls(messages);
  fill_tool_call_reasoning(messages);
}

JsonObject responses_to_chat_request(Json request, const ChatReasoningProfile* profile) {
  JsonObject output;
  if (!request.is_object()) {
    output["messages"] = JsonArray{};
    return output;
  }
  JsonView view(request);
  const ToolKindMap tools = tool_kind_map_from_request(request);
  copy_if_present(output, "model", view, "model");

  JsonArray messages;
  JsonView instructions = view["instructions"];
  std::string system = instructions.is_string()  ? std::string(instructions.text())
                       : instructions.is_array() ? join(collect_part_texts(instructions), "\n\n")
                                                 : std::string();
  if (!system.empty()) messages.push_back(JsonObject{{"role", "system"}, {"content", std::move(system)}});
  // The instructions are already in the list, so they lead the merged system text.
  responses_input_to_chat_messages(view["input"].get(), messages, tools);
  merge_system_messages(messages);
  output["messages"] = std::move(messages);

  const std::string_view model = view["model"].text();
  if (view["max_output_tokens"].exists()) {
    // Matches names such as "o3-mini", an "o" followed by a digit, but not "gpt-4o". These models
    // take their limit as max_completion_tokens.
    const bool o_series = model.size() >= 2 && model[0] == 'o' && is_ascii_digit(model[1]);
    output[o_series ? "max_completion_tokens" : "max_tokens"] = view["max_output_tokens"].copy();
  }
  // Copied after the translated limit, so a Chat-style limit of the same name in the request
  // overrides it.
  for (std::string_view key : {"max_tokens", "max_completion_tokens", "temperature", "top_p", "stream"})
    copy_if_present(output, key, view, key);

  apply_reasoning(output, view, model, profile);

  if (!tools.definitions.empty())
    output["tools"] = JsonArray(tools.definitions.begin(), tools.definitions.end());
  if (view["tool_choice"].exists()) output["tool_choice"] = chat_tool_choice(view["tool_choice"], tools);
  for (std::string_view key : {"frequency_penalty", "logit_bias", "logprobs", "metadata", "n",
                               "parallel_tool_calls", "presence_penalty", "response_format", "seed",
                               "service_tier", "stop", "stream_options", "top_logprobs", "user"})
    copy_if_present(output, key, view, key);

  // A tool choice or a parallel-calls flag has no meaning without tools and may be refused, so
  // both go when no tool could be converted.
  if (member(output, "tools").items().empty()) {
    // Boost's erase moves the last member into the gap, as the upstreams have always seen it.
    for (std::string_view key : {"tool_choice", "parallel_tool_calls"})
      if (auto found = output.find(key); found != output.end()) output.erase(found);
  }
  ensure_stream_include_usage(output);
  return output;
}

}  // namespace quilvane
