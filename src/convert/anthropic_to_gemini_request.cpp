/*
 * Turns an Anthropic Messages request into a Gemini one, as a tree or, for the contents alone, as
 * text appended from an index. `GeminiContents` carries state from message to message: recorded
 * turns lined up with the latest assistant messages, and tool names and thought signatures by call
 * id. Tool names are learned from all assistant messages before the first is converted, and
 * messages then go through in order, since positions are counted. An assistant message that
 * matches a recorded turn is replaced by that turn's parts; others are converted block by block.
 * Input Gemini cannot take ends the conversion with an error.
 */
#include "convert/anthropic_to_gemini_request.h"

#include <set>

#include "base/canonical_json.h"
#include "base/text.h"
#include "convert/tool_media.h"
#include "convert/tool_schema.h"

namespace quilvane {
namespace {

// Gates the ids of calls, of their results and of recorded turns alike, so that both halves of a
// call keep or lose the id together.
bool sendable_id(std::string_view id) { return !id.empty() && !is_synthetic_tool_id(id); }

// "files:read" gives "read", and a text without a colon comes back whole. The result is a view
// into `text`.
std::string_view after_last_colon(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Also used for the content of messages whose role is "system". Empty texts are skipped so that
// the later join leaves no blank gaps; anything but a string or an array is an error.
ConvertResult<> collect_system_texts(JsonView system, std::vector<std::string>& texts) {
  if (const auto text = system.string()) {
    if (!text->empty()) texts.emplace_back(*text);
    return {};
  }
  if (!system.is_array()) return fail_transform("Anthropic system must be a string or an array");
  for (const Json& block : system.items()) {
    if (const auto text = JsonView(block)["text"].string(); text && !text->empty()) texts.emplace_back(*text);
  }
  return {};
}

// `kind` serves the error messages, and `default_type` stands in when the source names no media
// type. A source given by URL is refused, not fetched.
ConvertResult<JsonObject> inline_media(JsonView block, std::string_view kind, std::string_view default_type) {
  const JsonView source = block["source"];
  if (!source.exists()) return fail_transform("Gemini {} block missing source", kind);
  if (!source.is_object() || !(source["type"] == "base64")) {
    return fail_transform("Gemini Native only supports base64 {} sources, got `{}`", kind,
                          source["type"].text());
  }
  return JsonObject{
      {"inlineData", JsonObject{{"mimeType", source["media_type"].string().value_or(default_type)},
                                {"data", source["data"].text()}}}};
}

// Gemini wants the function's name in a response, while an Anthropic result carries just the
// call's id. The names learned so far are tried first, then the tool uses in the same message.
std::optional<std::string> tool_name_for(std::string_view id, const ToolNames& names, JsonView content) {
  if (const auto found = names.find(id); found != names.end()) return found->second;
  for (const Json& item : content.items()) {
    const JsonView block(item);
    if (block["type"] == "tool_use" && block["id"] == id && block["name"].is_string()) {
      return std::string(block["name"].text());
    }
  }
  return std::nullopt;
}

ConvertResult<> append_tool_result(JsonArray& parts, JsonView block, const ToolNames& names, JsonView content,
                                   bool gemini3) {
  const std::string_view id = block["tool_use_id"].text();
  const auto name = tool_name_for(id, names, content);
  // Without a name no valid response can be formed, so the whole request fails here instead of
  // losing the result.
  if (!name) return fail_transform("Unable to resolve Gemini functionResponse.name for tool_use_id `{}`", id);

  JsonArray media_parts;
  JsonObject response;
  if (block["content"].exists()) {
    // The extraction rewrites what it is given, so it works on a copy and the block itself stays
    // as it was.
    Json copy = block["content"].copy();
    JsonArray moved;
    // Put where a media block was taken out, so the model still sees that something stood there.
    const Json placeholder = JsonObject{{"type", "text"}, {"text", kToolMediaNativeText}};
    // At zero nothing was moved, and the response is made from the block's own content below.
    if (extract_tool_result_media(copy, moved, MediaMode::AllMedia, placeholder, kToolMediaNativeText) > 0) {
      for (const Json& media : moved) {
        // Media that is not a base64 data URL gives no part here.
        if (auto part = media_part_to_inline_data(media)) media_parts.emplace_back(std::move(*part));
      }
      response = tool_result_to_function_response(&copy);
    } else {
      response = tool_result_to_function_response(block["content"].get());
    }
  } else {
    response = tool_result_to_function_response(nullptr);
  }

  JsonObject function_response{{"name", *name}, {"response", std::move(response)}};
  if (sendable_id(id)) function_response["id"] = id;
  // Gemini 3 takes the media inside the function response. For other models it follows as parts of
  // its own, after a text that names the call it came from.
  if (gemini3 && !media_parts.empty()) {
    function_response["parts"] = std::move(media_parts);
    parts.emplace_back(JsonObject{{"functionResponse", std::move(function_response)}});
    return {};
  }
  parts.emplace_back(JsonObject{{"functionResponse", std::move(function_response)}});
  if (!media_parts.empty()) {
    parts.emplace_back(JsonObject{{"text", fmt::format("[quilvane: media output of tool call {}]", id)}});
    for (Json& part : media_parts) parts.push_back(std::move(part));
  }
  return {};
}

// The parts of a recorded turn, without the ids that must not go upstream.
std::optional<JsonArray> shadow_turn_parts(const Json& content) {
  // A recorded content may be the bare array of parts or an object that holds it under "parts".
  // With neither there is nothing to replay, and the caller converts the client's message instead.
  const JsonView view(content);
  const JsonArray* parts = view.is_array() ? view.array() : view["parts"].array();
  if (!parts) return std::nullopt;
  // Copied because the recorded turn is read again later, and the ids are erased from the copy
  // alone.
  JsonArray copy = *parts;
  for (Json& part : copy) {
    JsonObject* call = find_object(part, "functionCall");
    if (!call || !call->contains("id")) continue;
    const auto id = JsonView(call->if_contains("id")).string();
    // An id that is no string goes the same way as an empty or synthetic one.
    if (!id || !sendable_id(*id)) call->erase("id");
  }
  return copy;
}

void collect_function_call_names(const JsonArray& parts, ToolNames& names) {
  for (const Json& part : parts) {
    const JsonView call = JsonView(part)["functionCall"];
    const auto id = call["id"].string();
    const auto name = call["name"].string();
    // Both have to be filled, since an empty id would file unrelated calls under one key. A later
    // call with the same id replaces the earlier name.
    if (id && name && !id->empty() && !name->empty())
      names.insert_or_assign(std::string(*id), std::string(*name));
  }
}

// The turn's list of calls is read first and the function calls in its parts second, so where both
// name an id the parts win. Signatures come from the list alone.
void collect_shadow(const GeminiShadowTurn& turn, ToolNames& names, ToolSignatures& signatures) {
  for (const GeminiShadowToolCall& call : turn.tool_calls) {
    if (!call.id) continue;
    names.insert_or_assign(*call.id, call.name);
    if (call.thought_signature) signatures.insert_or_assign(*call.id, *call.thought_signature);
  }
  if (auto parts = shadow_turn_parts(turn.content)) collect_function_call_names(*parts, names);
}

// Matches "gemini-3-pro" as well as "models/gemini-3-pro", looking at the start and after the last
// slash. No model counts as not Gemini 3.
bool is_gemini3(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string lower = to_lower(*text);
  const std::size_t slash = lower.rfind('/');
  return lower.starts_with("gemini-3") ||
         (slash != std::string::npos && std::string_view(lower).substr(slash + 1).starts_with("gemini-3"));
}

ConvertResult<std::optional<JsonObject>> tool_config(JsonView choice) {
  auto mode = [](std::string_view value) {
    return JsonObject{{"functionCallingConfig", JsonObject{{"mode", value}}}};
  };
  if (const auto text = choice.string()) {
    if (*text == "auto") return mode("AUTO");
    if (*text == "none") return mode("NONE");
    return fail_transform("Unsupported Gemini tool_choice string: {}", *text);
  }
  const auto type = choice["type"].string();
  // A choice that is absent or has no type gives none, and the request then goes without a
  // "toolConfig".
  if (!choice.is_object() || !type) return std::nullopt;
  if (*type == "auto") return mode("AUTO");
  if (*type == "any") return mode("ANY");
  if (*type == "none") return mode("NONE");
  if (*type == "tool") {
    // A forced tool is expressed as mode "ANY" with a single allowed name:
    // {"type":"tool","name":"f"} lets the model call nothing but "f".
    return JsonObject{
        {"functionCallingConfig",
         JsonObject{{"mode", "ANY"}, {"allowedFunctionNames", JsonArray{Json(choice["name"].text())}}}}};
  }
  return fail_transform("Unsupported Gemini tool_choice type: {}", *type);
}

// Which recorded turn stands for an assistant message: one that shares a tool call id, else one that
// shares a tool name, else the turn at the message's own position.
std::optional<std::size_t> matching_turn(JsonView message, const std::vector<GeminiShadowTurn>& aligned,
                                         const std::set<std::size_t>& used,
                                         std::optional<std::size_t> positional) {
  // `std::less<>` lets the sets be searched with a `string_view` without building a string. Both
  // sets stay empty for a message without tool uses, which then falls to its position.
  std::set<std::string, std::less<>> ids, names;
  for (const Json& item : message["content"].items()) {
    const JsonView block(item);
    if (!(block["type"] == "tool_use")) continue;
    if (const auto id = block["id"].string(); id && !id->empty()) ids.emplace(*id);
    if (const auto name = block["name"].string(); name && !name->empty()) {
      names.emplace(*name);
      // The bare name goes in beside the full one, so "files:read" from the client meets a turn
      // recorded as "read". The search below shortens the recorded name too, for the opposite
      // case.
      names.emplace(after_last_colon(*name));
    }
  }
  std::optional<std::size_t> matched;
  // Ids are tried over all turns before any name is, because a name may recur in many turns while
  // an id points to one call.
  for (std::size_t i = 0; i < aligned.size() && !matched && !ids.empty(); ++i) {
    for (const auto& call : aligned[i].tool_calls) {
      if (call.id && ids.contains(*call.id)) matched = i;
    }
  }
  for (std::size_t i = 0; i < aligned.size() && !matched; ++i) {
    for (const auto& call : aligned[i].tool_calls) {
      if (names.contains(call.name) || names.contains(after_last_colon(call.name))) matched = i;
    }
  }
  // A match that is already spent does not start a second search; the message's own position
  // decides, and that may be none.
  if (matched && !used.contains(*matched)) return matched;
  return positional;
}

}  // namespace

// "data:image/png;base64,AAAA" gives the type "image/png" and the data "AAAA". Other URLs give
// none, as there are no bytes in them to inline.
std::optional<JsonObject> media_part_to_inline_data(JsonView media) {
  const auto url = media["image_url"]["url"].string();
  if (!url || !starts_with_ignore_case(*url, "data:")) return std::nullopt;
  const std::size_t comma = url->find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Only the part before the comma is lowered, since base64 data is case-sensitive.
  const std::string head = ascii_lower(url->substr(0, comma));
  if (head.find(";base64") == std::string::npos) return std::nullopt;
  // Five is the length of "data:". In "data:image/png;base64" the semicolon stands at 14, so nine
  // characters are taken. The test above ensures that a semicolon exists.
  const std::string_view type = std::string_view(head).substr(5, head.find(';') - 5);
  return JsonObject{{"inlineData", JsonObject{{"mimeType", type}, {"data", url->substr(comma + 1)}}}};
}

// Texts of an array are joined and its other blocks left out; an array without any text is kept
// whole under "content". An absent content becomes an empty text, so the response still has its
// member.
JsonObject tool_result_to_function_response(const Json* content) {
  if (!content) return JsonObject{{"content", ""}};
  if (content->is_array()) {
    std::vector<std::string_view> texts;
    for (const Json& item : content->as_array()) {
      const JsonView block(item);
      if (block["type"] == "text" && block["text"].is_string()) texts.push_back(block["text"].text());
    }
    if (!texts.empty()) return JsonObject{{"content", join(texts, "\n")}};
  }
  return JsonObject{{"content", *content}};
}

ConvertResult<JsonArray> anthropic_content_to_gemini_parts(Json* content, std::string_view role,
                                                           ToolNames& names, const ToolSignatures& signatures,
                                                           bool gemini3) {
  JsonArray parts;
  // An absent content gives no parts and no error, unlike a number or an object, which is refused
  // below.
  if (!content) return parts;
  if (content->is_string()) {
    parts.emplace_back(JsonObject{{"text", std::move(*content)}});
    return parts;
  }
  if (!content->is_array()) return fail_transform("Anthropic message content must be a string or array");
  for (Json& item : content->get_array()) {
    const JsonView block(item);
    const auto type = block["type"].string();
    // Blocks without a type, and types not handled below such as thinking, add no part.
    if (!block.is_object() || !type) continue;
    if (*type == "text") {
      if (Json* text = find_member(item, "text"); text && text->is_string())
        parts.emplace_back(JsonObject{{"text", std::move(*text)}});
    } else if (*type == "image") {
      parts.emplace_back(TRY(inline_media(block, "image", "image/png")));
    } else if (*type == "document") {
      parts.emplace_back(TRY(inline_media(block, "document", "application/pdf")));
    } else if (*type == "tool_use") {
      // The role is the client's own, which is why callers pass it even though Gemini gets "user"
      // for all but assistants.
      if (role != "assistant") return fail_transform("tool_use blocks are only valid in assistant messages");
      const std::string id(block["id"].text());
      const std::string_view name = block["name"].text();
      // Filed for the results in later messages, which name this call by its id alone.
      if (!id.empty() && !name.empty()) names.insert_or_assign(id, std::string(name));
      // A call without input is sent with an empty object as its arguments.
      JsonObject call{{"name", name},
                      {"args", block["input"].exists() ? block["input"].copy() : Json(JsonObject())}};
      if (sendable_id(id)) call["id"] = id;
      JsonObject part{{"functionCall", std::move(call)}};
      // The signature belongs beside "functionCall" in the part, not within it. It is known only
      // for ids found in recorded turns.
      if (const auto signature = signatures.find(id); signature != signatures.end()) {
        part["thoughtSignature"] = signature->second;
      }
      parts.emplace_back(std::move(part));
    } else if (*type == "tool_result") {
      // The whole content goes along so that a result can find its name among its neighbours.
      // Texts moved out of earlier blocks do not matter to that search.
      TRY(append_tool_result(parts, block, names, *content, gemini3));
    }
  }
  return parts;
}

// Recorded turns and assistant messages are lined up from the end, as the latest ones correspond.
// With 5 assistants and 3 turns, `unaligned_` is 2 and the third assistant meets the first turn.
// With 3 assistants and 5 turns, the last 3 turns are kept.
GeminiContents::GeminiContents(const GeminiShadowSource& shadow, std::size_t assistants, bool gemini3)
    : gemini3_(gemini3) {
  std::vector<GeminiShadowTurn> turns;
  // Without a store or a session there are no turns, all assistants count as unaligned, and each
  // is converted from its blocks.
  if (shadow.store && shadow.session_id) {
    if (auto snapshot = shadow.store->get_shadow_session(shadow.provider_id, *shadow.session_id)) {
      turns = std::move(snapshot->turns);
    }
  }
  const std::size_t aligned_count = std::min(turns.size(), assistants);
  aligned_.assign(turns.end() - static_cast<std::ptrdiff_t>(aligned_count), turns.end());
  unaligned_ = assistants - aligned_count;
  // Runs over all turns, not just the aligned ones, because a result may answer a call from an
  // older turn. `aligned_` holds copies, so `turns` is still whole here.
  for (const GeminiShadowTurn& turn : turns) collect_shadow(turn, names_, signatures_);
}

// `try_emplace` keeps a name that is already filed, so what a recorded turn said about an id is
// not overwritten by this pass.
void GeminiContents::learn(std::optional<std::string_view> id, std::optional<std::string_view> name) {
  if (id && name && !id->empty() && !name->empty()) names_.try_emplace(std::string(*id), *name);
}

ConvertResult<JsonObject> GeminiContents::content(Json& item) {
  const JsonView message(item);
  if (message["role"] == "assistant") {
    // Counted for each assistant message, matched or not, since the position is what ties it to a
    // turn.
    const std::size_t j = assistants_seen_++;
    std::optional<std::size_t> positional;
    // Continuing with 2 unaligned assistants, j = 1 has no position and j = 2 has turn 0, unless
    // an earlier message has used that turn.
    if (j >= unaligned_ && !used_.contains(j - unaligned_)) positional = j - unaligned_;
    std::optional<JsonArray> parts;
    if (const auto turn = matching_turn(message, aligned_, used_, positional)) {
      // A turn stands for one message at most; without this mark two messages sharing a tool name
      // would both replay it.
      used_.insert(*turn);
      // Files the turn's names and signatures again, so that they hold over what messages
      // converted in between have filed under the same ids.
      collect_shadow(aligned_[*turn], names_, signatures_);
      parts = shadow_turn_parts(aligned_[*turn].content);
    }
    // Reached without a matching turn, and also when the turn's content has no array of parts.
    if (!parts)
      parts = TRY(anthropic_content_to_gemini_parts(find_member(item, "content"), "assistant", names_,
                                                    signatures_, gemini3_));
    // Done for replayed and converted parts alike, so results that follow can resolve the names of
    // these calls.
    collect_function_call_names(*parts, names_);
    return JsonObject{{"role", "model"}, {"parts", std::move(*parts)}};
  }
  // The original role is handed on for the check on tool uses, while the result is labelled "user"
  // whatever it was.
  const std::string_view role = message["role"].string().value_or("user");
  JsonArray parts = TRY(
      anthropic_content_to_gemini_parts(find_member(item, "content"), role, names_, signatures_, gemini3_));
  return JsonObject{{"role", "user"}, {"parts", std::move(parts)}};
}

ConvertResult<> append_gemini_contents_from_index(std::string& out, const JsonIndex& index,
                                                  std::uint32_t messages,
                                                  std::optional<std::string_view> model,
                                                  const GeminiShadowSource& shadow) {
  // Each message's role and content, found once.
  struct Message {
    std::uint32_t node, role, content;
    bool assistant;
  };
  std::vector<Message> read;
  std::size_t assistants = 0;
  // The builder needs the number of assistants before it sees the first message, hence a walk of
  // its own.
  index.for_each_child(messages, [&](std::uint32_t item) {
    const auto [role, content] = index.find_each(item, "role", "content");
    read.push_back({item, role, content, index.string_is(role, "assistant")});
    assistants += read.back().assistant;
  });
  GeminiContents builder(shadow, assistants, is_gemini3(model));
  // Names are learned from all assistant messages before any is written, so that resolving a
  // result does not depend on how its call's message is converted.
  for (const Message& message : read) {
    if (!message.assistant || !index.kind_is(message.content, JsonIndexKind::Array)) continue;
    index.for_each_child(message.content, [&](std::uint32_t block) {
      const auto [type, id, name] = index.find_each(block, "type", "id", "name");
      if (index.string_is(type, "tool_use")) builder.learn(index.string(id), index.string(name));
    });
  }
  // A message of texts alone: its parts are its texts, copied. The texts of the message at hand, or
  // `kNone` for a block that is no text.
  std::vector<std::uint32_t> texts;
  // True also for an absent content and for a string, which leave `texts` empty. The walk stops at
  // the first block that needs converting; `texts` is then incomplete, but the caller does not
  // read it.
  const auto texts_alone = [&](std::uint32_t content) {
    texts.clear();
    if (content == JsonIndex::kNone || index.kind_is(content, JsonIndexKind::String)) return true;
    // A content of another kind goes to the builder, which reports it as an error.
    if (!index.kind_is(content, JsonIndexKind::Array)) return false;
    return !index.any_child(content, [&](std::uint32_t block) {
      const auto [type, text] = index.find_each(block, "type", "text");
      const bool is_text = index.string_is(type, "text") && index.kind_is(text, JsonIndexKind::String);
      texts.push_back(is_text ? text : JsonIndex::kNone);
      return index.is_object(block) &&
             (index.string_is(type, "image") || index.string_is(type, "document") ||
              index.string_is(type, "tool_use") || index.string_is(type, "tool_result"));
    });
  };
  const auto text_part = [&](std::uint32_t text) {
    out += "{\"text\":";
    append_public_canonical_json(out, index, text, PublicValue::Parameters);
    out += '}';
  };
  bool first = true;
  out += '[';
  for (const Message& message : read) {
    // Left out before the comma is considered, so a skipped message leaves no gap in the array.
    if (index.string_is(message.role, "system")) continue;
    if (!std::exchange(first, false)) out += ',';
    const std::uint32_t content = message.content;
    // Even an assistant message of plain texts has to go to the builder when turns are lined up,
    // because a recorded turn may take its place.
    if (texts_alone(content) && !(message.assistant && builder.lines_up_turns())) {
      if (message.assistant) builder.pass_assistant();
      out += "{\"parts\":[";
      if (index.kind_is(content, JsonIndexKind::String)) {
        text_part(content);
      } else {
        bool first_part = true;
        for (const std::uint32_t text : texts) {
          if (text == JsonIndex::kNone) continue;
          if (!std::exchange(first_part, false)) out += ',';
          text_part(text);
        }
      }
      // "parts" was written before "role" to keep the keys in sorted order.
      out += message.assistant ? "],\"role\":\"model\"}" : "],\"role\":\"user\"}";
      continue;
    }
    // Read into a tree of its own because the conversion moves texts out of it.
    Json alone = index.value(message.node);
    auto converted = builder.content(alone);
    // By now `out` holds the opening bracket and any earlier messages, so after an error its text
    // is incomplete JSON.
    if (!converted) return std::unexpected(std::move(converted.error()));
    append_public_canonical_json(out, Json(std::move(*converted)));
  }
  out += ']';
  return {};
}

ConvertResult<JsonObject> anthropic_to_gemini_request(Json body, const GeminiShadowSource& shadow) {
  const JsonView request(body);
  const bool gemini3 = is_gemini3(request["model"].string());
  JsonObject gemini;

  std::vector<std::string> system;
  if (request["system"].exists()) TRY(collect_system_texts(request["system"], system));
  // System messages within the conversation join the instruction after the top-level system
  // prompt, in their order. They are skipped when the contents are built.
  for (const Json& item : request["messages"].items()) {
    const JsonView message(item);
    if (message["role"] == "system" && message["content"].exists())
      TRY(collect_system_texts(message["content"], system));
  }
  if (!system.empty()) {
    gemini["systemInstruction"] =
        JsonObject{{"parts", JsonArray{JsonObject{{"text", join(system, "\n\n")}}}}};
  }

  // Unlike a missing or malformed system prompt check, an absent list of messages is no error; the
  // result simply has no "contents".
  if (JsonArray* messages = find_array(body, "messages")) {
    GeminiContents builder(
        shadow,
        std::ranges::count_if(*messages, [](const Json& m) { return JsonView(m)["role"] == "assistant"; }),
        gemini3);
    // A separate pass ahead of the conversion, which changes the messages as it goes.
    for (const Json& item : *messages) {
      const JsonView message(item);
      if (!(message["role"] == "assistant")) continue;
      for (const Json& block : message["content"].items()) {
        const JsonView use(block);
        if (use["type"] == "tool_use") builder.learn(use["id"].string(), use["name"].string());
      }
    }
    JsonArray contents;
    for (Json& item : *messages) {
      if (!(JsonView(item)["role"] == "system")) contents.emplace_back(TRY(builder.content(item)));
    }
    gemini["contents"] = std::move(contents);
  }

  // The values are copied unchanged and just their keys renamed. If the client set none of them,
  // no "generationConfig" is sent.
  if (request.is_object()) {
    JsonObject config;
    for (const auto& [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"max_tokens", "maxOutputTokens"},
             {"temperature", "temperature"},
             {"top_p", "topP"},
             {"stop_sequences", "stopSequences"}}) {
      if (request[from].exists()) config[to] = request[from].copy();
    }
    if (!config.empty()) gemini["generationConfig"] = std::move(config);
  }
  JsonArray declarations;
  for (const Json& tool : request["tools"].items()) {
    if (keep_non_batch_tool(tool)) declarations.emplace_back(gemini_function_declaration_from_tool(tool));
  }
  // Gemini takes one tool entry holding all declarations, not an entry for each, and none at all
  // when the filter leaves nothing.
  if (!declarations.empty())
    gemini["tools"] = JsonArray{JsonObject{{"functionDeclarations", std::move(declarations)}}};
  if (auto config = TRY(tool_config(request["tool_choice"]))) gemini["toolConfig"] = std::move(*config);
  return gemini;
}

}  // namespace quilvane
