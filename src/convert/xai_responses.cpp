/*
 * Adapts Responses requests for xAI and repairs the events that come back.
 * `sanitize_responses_request_for_xai` edits the request in place through a chain of steps whose
 * order matters, since later ones work on what earlier ones leave. For replies,
 * `XaiResponsesStream` collects bytes into event blocks; each block is parsed, has its tool names
 * and call arguments repaired, and is written anew only if something changed. Most helpers report
 * whether they changed the JSON. They are called before the `||`, as in `f(x) || changed`, because
 * the other order would skip the call once a change had been found.
 */
#include "convert/xai_responses.h"

#include <cmath>
#include <set>

#include "base/log.h"
#include "base/text.h"

namespace quilvane {
namespace {

// Serves both as the fallback schema and as the value that `sanitize_function_tool` compares with
// to see whether a tool is already done.
Json permissive_object_schema() {
  return JsonObject{{"type", "object"}, {"properties", JsonObject{}}, {"additionalProperties", true}};
}

// A missing or blank type gives none, which compares unequal to each type name tested below.
std::optional<std::string_view> type_field_of(JsonView value) { return non_blank(value["type"].string()); }

Json input_text_part(std::string_view text) { return JsonObject{{"type", "input_text"}, {"text", text}}; }

// Decides when two tools count as the same while merging. Type and name are enough, so two
// functions named "f" are one tool even if their parameters differ. The NUL between the parts
// keeps type and name from running together. An "mcp" tool without a name goes by its server
// label, and the rest by their full JSON.
std::string tool_identity_key(const Json& tool) {
  JsonView view(tool);
  auto type = type_field_of(view);
  if (type) {
    if (auto name = non_blank(view["name"].string()))
      return fmt::format("type:{}{}name:{}", *type, '\0', *name);
    if (*type == "mcp")
      if (auto label = non_blank(view["server_label"].string()))
        return fmt::format("type:mcp{}server_label:{}", '\0', *label);
  }
  return "json:" + write_json(tool);
}

// A string "name" at the top wins even when it is blank; the nested "function" name is read only
// if the top one is not a string.
std::string tool_function_name(JsonView tool) {
  auto name = tool["name"].is_string() ? tool["name"].string() : tool["function"]["name"].string();
  return std::string(trim(name.value_or("")));
}

bool strip_external_web_access(Json& value) {
  bool removed = false;
  if (auto* object = value.if_object()) {
    removed = remove_member(*object, "external_web_access").has_value();
    for (auto& entry : *object) removed = strip_external_web_access(entry.value()) || removed;
  } else if (auto* array = value.if_array()) {
    for (Json& element : *array) removed = strip_external_web_access(element) || removed;
  }
  return removed;
}

// An absent or empty list gives false, so a schema without a union is not touched on this account.
bool has_non_object_variant(JsonView union_list) {
  const auto items = union_list.items();
  return !items.empty() &&
         std::ranges::any_of(items, [](const Json& e) { return !is_object_schema_variant(e); });
}

// Builds a replacement schema in `n` and stores it if it differs from the old one. A missing,
// non-object or empty schema becomes the permissive one; a union with non-object variants is
// folded into a single object; otherwise the root is just given the type "object".
bool sanitize_tool_parameters(Json& tool, const Json* schema) {
  if (!tool.is_object()) return false;
  JsonView p(schema);
  Json n;
  if (!p.is_object() || p.object()->empty()) {
    n = permissive_object_schema();
  } else {
    JsonView union_list;
    // "oneOf" is looked at first, and the first list with a non-object variant is the one folded.
    for (std::string_view key : {"oneOf", "anyOf"}) {
      if (has_non_object_variant(p[key])) {
        union_list = p[key];
        break;
      }
    }
    if (union_list.exists()) {
      // These point into `schema`, which stays unmodified until `n` is complete.
      std::vector<const Json*> variants;
      for (const Json& element : union_list.items())
        if (is_object_schema_variant(element)) variants.push_back(&element);
      if (variants.empty()) {
        n = permissive_object_schema();
      } else if (variants.size() == 1) {
        n = *variants.front();
        n.get_object()["type"] = "object";
        if (!n.get_object().contains("properties")) n.get_object()["properties"] = JsonObject{};
      } else {
        // Folds several object variants into one. For {a, b} requiring a and b, and {b, c}
        // requiring b, the result has a, b and c and requires b alone. Where variants share a
        // property name, the first variant's schema for it is kept.
        JsonObject properties;
        for (const Json* variant : variants)
          for (const JsonMember& property : JsonView(variant)["properties"].members())
            if (!properties.contains(property.key())) properties[property.key()] = property.value();
        // A name stays required only if each variant requires it; otherwise arguments valid for
        // one variant would be refused by the merged schema.
        std::vector<Json> required;
        for (const Json& name : JsonView(variants.front())["required"].items()) required.push_back(name);
        for (std::size_t i = 1; i < variants.size(); ++i) {
          const auto others = JsonView(variants[i])["required"].items();
          std::erase_if(required,
                        [&](const Json& name) { return std::ranges::find(others, name) == others.end(); });
        }
        JsonObject merged{{"type", "object"}, {"properties", std::move(properties)}};
        // With no common name left, "required" is omitted instead of written as an empty array.
        if (!required.empty()) merged["required"] = JsonArray(required.begin(), required.end());
        n = std::move(merged);
      }
      // The variants' "$ref"s point into the root's definitions, which must come along.
      if (n.is_object()) {
        for (std::string_view key : {"$defs", "definitions"})
          if (p[key].exists() && !n.get_object().contains(key)) n.get_object()[key] = p[key].copy();
      }
    } else {
      n = *schema;
      if (p["type"] != "object") {
        n.get_object()["type"] = "object";
        if (!n.get_object().contains("properties")) n.get_object()["properties"] = JsonObject{};
      }
    }
  }
  // Reporting no change for an equal schema keeps the caller's `changed` flag truthful.
  if (schema && *schema == n) return false;
  JsonObject& object = tool.get_object();
  if (schema || object.contains("parameters")) {
    object["parameters"] = std::move(n);
  } else if (JsonObject* function = find_object(tool, "function")) {
    (*function)["parameters"] = std::move(n);
  } else {
    return false;
  }
  return true;
}

// A union made up wholly of object variants passes, as does a type list such as ["object","null"],
// since the type test looks at strings alone.
// {"type":"object","anyOf":[{"type":"object"},{"type":"null"}]} needs work because of its null
// variant.
bool parameters_need_sanitizing(JsonView p) {
  if (!p.is_object() || p.object()->empty()) return true;
  JsonView type = p["type"];
  if (!type.exists() || type.is_null()) return true;
  if (type.is_string() && type.text() != "object") return true;
  return has_non_object_variant(p["oneOf"]) || has_non_object_variant(p["anyOf"]);
}

// The tool must be an object; the caller makes sure by checking its "type" first. Tools whose name
// ends in "__automation_update" skip the general repair: their schema is replaced outright and a
// true "strict" is turned off, both at the top and in the nested "function".
bool sanitize_function_tool(Json& tool) {
  bool changed = false;
  JsonObject& object = tool.get_object();
  const bool automation = tool_function_name(tool).ends_with("__automation_update");
  JsonObject* function = find_object(tool, "function");
  if (automation) {
    const Json* schema = object.if_contains("parameters");
    if (!schema && function) schema = function->if_contains("parameters");
    if (!schema || *schema != permissive_object_schema()) {
      if (object.contains("parameters")) {
        object["parameters"] = permissive_object_schema();
        changed = true;
      } else if (function) {
        (*function)["parameters"] = permissive_object_schema();
        changed = true;
      } else if (!object.contains("function")) {
        object["parameters"] = permissive_object_schema();
        changed = true;
      }
    }
    // Runs even when the schema was already permissive, because "strict" may still be set.
    // `function` is null for a tool without the nested object.
    for (JsonObject* holder : {&object, function}) {
      if (holder && member(*holder, "strict").is_true()) {
        (*holder)["strict"] = false;
        changed = true;
      }
    }
    return changed;
  }
  // A top-level "parameters" takes precedence over the nested one.
  const Json* schema = object.if_contains("parameters");
  if (!schema && function) schema = function->if_contains("parameters");
  if (!parameters_need_sanitizing(JsonView(schema))) return false;
  // `schema` points into `tool`, so a copy is handed over that stays readable while the tool is
  // edited.
  const std::optional<Json> copy = schema ? std::optional<Json>(*schema) : std::nullopt;
  return sanitize_tool_parameters(tool, copy ? &*copy : nullptr);
}

// Carries over the content and the "id"; other members of the item are left behind. Elements
// without usable text are skipped, so "content" can end up as an empty array.
Json rewrite_agent_message_item(const Json& item) {
  JsonView view(item);
  JsonArray content;
  if (view["content"].is_array()) {
    for (const Json& element : view["content"].items())
      if (auto part = agent_message_content_part(element)) content.push_back(std::move(*part));
  } else if (auto text = view["content"].string(); text && !text->empty()) {
    content.push_back(input_text_part(*text));
  }
  JsonObject message{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
  if (view.object()->contains("id")) message["id"] = view["id"].copy();
  return message;
}

bool rewrite_agent_message_items(Json& value) {
  bool rewritten = false;
  if (auto* array = value.if_array()) {
    for (Json& element : *array) rewritten = rewrite_agent_message_items(element) || rewritten;
  } else if (auto* object = value.if_object()) {
    if (type_field_of(value) == "agent_message") {
      // This replaces the object that `object` points to, so the function returns at once and does
      // not walk the old members.
      value = rewrite_agent_message_item(value);
      return true;
    }
    for (auto& entry : *object) rewritten = rewrite_agent_message_items(entry.value()) || rewritten;
  }
  return rewritten;
}

bool normalize_integral_numbers(Json& value) {
  if (auto* object = value.if_object()) {
    bool changed = false;
    for (auto& entry : *object) changed = normalize_integral_numbers(entry.value()) || changed;
    return changed;
  }
  if (auto* array = value.if_array()) {
    bool changed = false;
    for (Json& element : *array) changed = normalize_integral_numbers(element) || changed;
    return changed;
  }
  if (const double* number = value.if_double()) {
    const double d = *number;
    // The bounds are -2^63, inclusive, and 2^64, exclusive: a double outside them fits neither
    // integer type, and casting it would be undefined. Positive values use the unsigned type, so
    // those from 2^63 up to the limit convert too.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 18446744073709551616.0)
      return false;
    if (d < 0) {
      value = static_cast<std::int64_t>(d);
    } else {
      value = static_cast<std::uint64_t>(d);
    }
    return true;
  }
  return false;
}

// Whether the bytes end inside a UTF-8 character that the stream never completed.
bool ends_in_cut_character(std::string_view bytes) {
  // Three bytes back are enough, since the longest character has four and a cut one lacks at least
  // its last. For a tail of E4 BD, BD is a continuation byte and E4 announces three bytes with two
  // present, so the answer is true.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back;
  }
  return false;
}

}  // namespace

// Also applied to a "tool_choice" object, whose type is checked against the same names.
bool is_xai_supported_tool(JsonView tool) {
  auto type = type_field_of(tool);
  return type &&
         is_one_of(*type, {"function", "web_search", "x_search", "image_generation", "collections_search",
                           "file_search", "code_execution", "code_interpreter", "mcp", "shell"});
}

// A variant that is just a "$ref" has no "type" of its own and so does not count as an object.
bool is_object_schema_variant(JsonView schema) { return schema.is_object() && schema["type"] == "object"; }

// An "encrypted_content" element passes its payload on as ordinary input text; other elements give
// their "text". Empty or non-string values yield no part.
std::optional<Json> agent_message_content_part(JsonView element) {
  JsonView text =
      type_field_of(element) == "encrypted_content" && element.object()->contains("encrypted_content")
          ? element["encrypted_content"]
          : element["text"];
  if (auto value = text.string(); value && !value->empty()) return input_text_part(*value);
  return std::nullopt;
}

namespace {

/// A model xAI would not know is replaced by the configured one: a Grok model, the configured one and one of
/// the provider's catalogue are kept.
void rewrite_unknown_model(Json& request, std::string_view provider_id, std::string_view configured,
                           const Json& settings) {
  // A copy: the model is replaced below and logged after.
  const std::string requested(trim(JsonView(request)["model"].text()));
  // Catalogue names are stored in lower case and looked up in lower case, so the comparison
  // ignores case.
  std::set<std::string> catalog;
  for (const Json& entry : JsonView(settings)["modelCatalog"]["models"].items())
    for (std::string_view key : {"model", "slug", "id"})
      if (auto id = non_blank(JsonView(entry)[key].string())) catalog.insert(ascii_lower(*id));
  // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole name is taken.
  // "vendor/grok-x" gives "grok-x", which is kept.
  const std::string_view last = trim(std::string_view(requested).substr(requested.rfind('/') + 1));
  // A missing or blank model is not kept, so it too is replaced by the configured one.
  const bool keep = !requested.empty() &&
                    (equals_ignore_case(requested, configured) || starts_with_ignore_case(last, "grok") ||
                     catalog.contains(ascii_lower(requested)));
  if (keep) return;
  request.get_object()["model"] = configured;
  log::info("[Codex] Rewrote xAI-unknown request model {} -> {} (provider={})", requested, configured,
            provider_id);
}

/// The members xAI refuses: the cache and safety settings, and for grok-4.5 the penalties and stops.
bool drop_unsupported_members(JsonObject& body) {
  bool changed = false;
  for (std::string_view key : {"prompt_cache_retention", "safety_identifier"})
    changed = remove_member(body, key).has_value() || changed;
  if (auto model = member(body, "model").string()) {
    std::string_view trimmed = trim(*model);
    // Compares the whole last path segment, so "vendor/Grok-4.5" matches while a longer name such
    // as "grok-4.5-x" does not.
    if (equals_ignore_case(trim(trimmed.substr(trimmed.rfind('/') + 1)), "grok-4.5"))
      for (std::string_view key :
           {"presence_penalty", "presencePenalty", "frequency_penalty", "frequencyPenalty", "stop"})
        changed = remove_member(body, key).has_value() || changed;
  }
  return changed;
}

/// Tools that earlier turns added through additional-tools items join the request's tools, and the items go.
bool merge_additional_tools(Json& request, JsonObject& body) {
  JsonArray* input = find_array(request, "input");
  if (!input || std::ranges::none_of(
                    *input, [](const Json& item) { return type_field_of(item) == "additional_tools"; }))
    return false;
  JsonArray tools;
  std::set<std::string> keys;
  // The request's own tools go in first and are not checked against each other; their keys then
  // keep out repeats from the additional items.
  for (const Json& tool : JsonView(request)["tools"].items()) {
    tools.push_back(tool);
    keys.insert(tool_identity_key(tool));
  }
  bool appended = false;
  JsonArray kept;
  for (Json& item : *input) {
    if (type_field_of(item) != "additional_tools") {
      kept.push_back(std::move(item));
      continue;
    }
    for (const Json& tool : JsonView(item)["tools"].items()) {
      if (!keys.insert(tool_identity_key(tool)).second) continue;
      tools.push_back(tool);
      appended = true;
    }
  }
  *input = std::move(kept);
  // If the items brought nothing new, the request's tools are left untouched, and an absent
  // "tools" stays absent. The result is still true, because the items themselves were removed.
  if (appended) body["tools"] = std::move(tools);
  return true;
}

/// A reasoning item's `content: null`, which xAI refuses where it takes no content.
bool drop_null_reasoning_content(Json& request) {
  bool changed = false;
  if (JsonArray* input = find_array(request, "input")) {
    // An item with no "content" member at all is passed over, so it does not count as a change.
    for (Json& item : *input)
      if (type_field_of(item) == "reasoning" && JsonView(item)["content"].is_null() &&
          JsonView(item)["content"].exists())
        changed = remove_member(item, "content").has_value() || changed;
  }
  return changed;
}

/// Only the tools xAI serves stay, and a tool choice that names one no longer there goes.
bool keep_supported_tools(Json& request, JsonObject& body) {
  JsonArray* tools = find_array(request, "tools");
  if (!tools) return false;
  bool changed = false;
  JsonArray kept;
  for (Json& tool : *tools)
    if (is_xai_supported_tool(tool)) kept.push_back(std::move(tool));
  // Moving tools out leaves emptied elements behind but not a shorter array, so the sizes can
  // still be compared. For the same reason `kept` must be written back even when nothing was
  // dropped.
  const bool dropped = kept.size() != tools->size();
  std::set<std::string> kept_functions;
  for (const Json& tool : kept)
    if (type_field_of(tool) == "function") kept_functions.insert(tool_function_name(tool));
  // Taken before `kept` is moved away, since the tool choice check below still needs it.
  const bool none_kept = kept.empty();
  if (dropped) {
    changed = true;
    if (none_kept) {
      // Removes the member instead of leaving an empty list; `tools` must not be used after this.
      remove_member(body, "tools");
    } else {
      *tools = std::move(kept);
    }
  } else {
    *tools = std::move(kept);
  }
  if (!body.contains("tool_choice")) return changed;
  JsonView choice = member(body, "tool_choice");
  // With no tools left, a choice goes whatever its form. Otherwise a string choice such as "auto"
  // stays.
  bool remove = none_kept;
  if (!remove && choice.is_object()) {
    if (auto type = type_field_of(choice)) {
      if (!is_xai_supported_tool(choice)) {
        remove = true;
      } else if (*type == "function") {
        const std::string name = tool_function_name(choice);
        // A function choice goes when its name is not among the kept functions; one without a name
        // stays.
        remove = !name.empty() && !kept_functions.contains(name);
      }
    }
  }
  if (remove) changed = remove_member(body, "tool_choice").has_value() || changed;
  return changed;
}

// Runs on the list left by `keep_supported_tools`, which includes functions merged in from
// additional items.
bool sanitize_function_tools(Json& request) {
  bool changed = false;
  if (JsonArray* tools = find_array(request, "tools")) {
    for (Json& tool : *tools)
      if (JsonView(tool)["type"] == "function") changed = sanitize_function_tool(tool) || changed;
  }
  return changed;
}

}  // namespace

void sanitize_responses_request_for_xai(Json& request, std::string_view provider_id,
                                        std::optional<std::string_view> configured_model,
                                        const Json& settings) {
  // The order matters. The model is settled first, because the grok-4.5 rule looks at the name
  // that will be sent. "external_web_access" goes before the merge, so that two web search tools
  // differing only in it get the same identity key. The merge precedes the filter and the schema
  // repair, so that added tools pass through both.
  if (request.is_object()) {
    // Without a configured model there is nothing to put in place, so the requested one stays.
    if (auto configured = non_blank(configured_model))
      rewrite_unknown_model(request, provider_id, *configured, settings);
    JsonObject& body = request.get_object();
    bool changed = drop_unsupported_members(body);
    changed = strip_external_web_access(request) || changed;
    changed = merge_additional_tools(request, body) || changed;
    changed = drop_null_reasoning_content(request) || changed;
    changed = keep_supported_tools(request, body) || changed;
    changed = sanitize_function_tools(request) || changed;
    if (changed) log::debug("[Codex] Sanitized xAI-unsupported Responses fields (provider={})", provider_id);
  }
  // Stands outside the object check because the walker also handles a bare array of items.
  if (rewrite_agent_message_items(request))
    log::info("[Codex] Rewrote xAI-unsupported agent_message input items (provider={})", provider_id);
}

// Walks the whole event, so a "function_call" nested in a final response's output is repaired as
// well as a standalone done event.
bool rewrite_xai_function_call_arguments_event(Json& value) {
  bool changed = false;
  if (auto* array = value.if_array()) {
    for (Json& element : *array) changed = rewrite_xai_function_call_arguments_event(element) || changed;
    return changed;
  }
  auto* object = value.if_object();
  if (!object) return false;
  const std::string_view type = JsonView(value)["type"].text();
  // A delta holds a fragment of the arguments text, which need not be JSON by itself, so it is
  // left alone.
  if (type == "response.function_call_arguments.delta") return false;
  if (type == "function_call" || type == "response.function_call_arguments.done") {
    if (Json* arguments = object->if_contains("arguments")) {
      if (auto* text = arguments->if_string()) {
        // The arguments are JSON inside a string: "{\"limit\":5.0}" becomes "{\"limit\":5}". If no
        // number changes, the original text stays byte for byte, spacing included.
        auto parsed = parse_json(*text);
        if (!parsed) {
          log::debug("[Codex] xAI function_call arguments were not rewritten; passing through unchanged: {}",
                     parsed.error());
        } else if (normalize_integral_numbers(*parsed)) {
          *arguments = write_json(*parsed);
          changed = true;
        }
      } else {
        // Arguments given directly as JSON are repaired in place and not turned into a string.
        changed = normalize_integral_numbers(*arguments) || changed;
      }
    }
  }
  for (auto& entry : *object) {
    // Keeps the walk out of the call's own data, where an object could happen to carry a "type"
    // that looks like an event.
    if (entry.key() == "arguments" &&
        (type == "function_call" || type == "response.function_call_arguments.done"))
      continue;  // repaired above
    changed = rewrite_xai_function_call_arguments_event(entry.value()) || changed;
  }
  return changed;
}

// `block` comes without its closing blank line, which is put back on each path. Blocks without
// data, with "[DONE]" or with unreadable JSON go through as they came.
std::string rewrite_xai_responses_event(std::string_view block, const NamespaceToolMap& map) {
  const SseFields fields = read_sse_fields(block);
  auto unchanged = [&] { return std::string(block) + "\n\n"; };
  if (!fields.data || trim(*fields.data) == "[DONE]") return unchanged();
  auto value = parse_event_json(*fields.data);
  if (!value) return unchanged();
  // Both repairs are run before either result is tested, so restoring names does not keep the
  // arguments from being repaired.
  const bool restored = !map.empty() && restore_namespace_tool_names(*value, map);
  const bool rewritten = rewrite_xai_function_call_arguments_event(*value);
  if (!restored && !rewritten) return unchanged();
  // A changed block is rebuilt from its event name and data alone, with the JSON on one "data:"
  // line.
  std::string out;
  if (fields.event) out.append("event: ").append(*fields.event).append("\n");
  out.append("data: ").append(write_json(*value)).append("\n\n");
  return out;
}

void XaiResponsesStream::feed(std::string_view bytes, std::string& out) {
  reader_.append(bytes);
  // Keeps the last four bytes across calls, since a character may be split over several chunks: E4
  // in one and BD in the next must be seen together by `finish`.
  tail_ = (tail_ + std::string(bytes.substr(bytes.size() > 4 ? bytes.size() - 4 : 0)));
  if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
  // One call can complete several blocks or none; an unfinished block waits in the reader for more
  // bytes.
  while (auto block = reader_.next())
    if (!is_blank(*block)) out += rewrite_xai_responses_event(*block, map_);
}

// Call this once after the last `feed`; a final block that lacked its blank line is still repaired
// and sent.
void XaiResponsesStream::finish(std::string& out) {
  // A character cut at the very end of the stream becomes U+FFFD in the last block.
  std::string rest(reader_.rest());
  if (ends_in_cut_character(tail_)) rest += kReplacementCharacter;
  if (!is_blank(rest)) out += rewrite_xai_responses_event(rest, map_);
}

}  // namespace quilvane
