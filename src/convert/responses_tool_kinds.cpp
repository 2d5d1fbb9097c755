/*
 * Gathers the tools a request declares, or that earlier searches loaded, into one map of Chat
 * function definitions with a record of what each tool originally was. collect_tool sorts tools by
 * type, and the function, custom and search routes all end in register_tool, which keeps the map's
 * containers in step. Chat function names have no namespace, so a namespaced function gets a flat
 * name; the same rule builds it at registration and at lookup, which lets calls and definitions
 * agree.
 */
#include "convert/responses_tool_kinds.h"

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace quilvane {
namespace {

// The longest function name, in bytes, that flat_tool_name will produce.
constexpr std::size_t kMaxToolName = 64;

void register_tool(ToolKindMap& map, std::string flat_name, ToolKindEntry entry, Json definition) {
  if (is_blank(flat_name) || map.registered.contains(flat_name)) return;  // the first registration wins
  // The flat name is the unique key: one entry and one definition go with each registered name,
  // and definitions keep the order in which the tools were found.
  map.registered.insert(flat_name);
  // Must come before the entry is moved into the map below, since it reads the entry's namespace
  // and name.
  if (entry.namespace_name) map.flat_names[{*entry.namespace_name, entry.name}] = flat_name;
  map.entries.emplace(flat_name, std::move(entry));
  map.definitions.push_back(std::move(definition));
}

void register_function_tool(ToolKindMap& map, JsonView tool, std::optional<std::string> namespace_name) {
  auto name = function_tool_name(tool);
  if (!name) return;
  std::string flat = namespace_name ? flat_tool_name(*namespace_name, *name) : *name;
  if (tool["type"] != "function") return;
  Json definition;
  // Accepts both layouts: the Chat one, with the details nested under "function", and the
  // Responses one, with them beside "type".
  if (tool["function"].exists()) {
    Json function = tool["function"].copy();
    if (auto* object = function.if_object()) {
      (*object)["parameters"] = normalize_tool_parameters(member(*object, "parameters"));
      (*object)["name"] = flat;
      // A "strict" next to the nested object is carried inside it, unless the object already has
      // its own.
      if (tool["strict"].exists() && !object->contains("strict")) (*object)["strict"] = tool["strict"].copy();
    }
    definition = JsonObject{{"type", "function"}, {"function", std::move(function)}};
  } else {
    JsonObject function{{"name", flat},
                        {"description", tool["description"].copy()},
                        {"parameters", normalize_tool_parameters(tool["parameters"])}};
    if (tool["strict"].exists()) function["strict"] = tool["strict"].copy();
    definition = JsonObject{{"type", "function"}, {"function", std::move(function)}};
  }
  const ToolKind kind = namespace_name ? ToolKind::NamespacedFunction : ToolKind::Function;
  // The entry keeps the name the client used; the flat name serves as the key, so a call can be
  // traced back to its namespace and tool.
  register_tool(map, std::move(flat), ToolKindEntry{*name, std::move(namespace_name), kind},
                std::move(definition));
}

void register_custom_tool(ToolKindMap& map, const Json& tool) {
  auto name = function_tool_name(tool);
  if (!name) return;
  // Chat functions take JSON arguments, so a free-form tool becomes a function with one required
  // string, "input". The full definition goes into the description, since the schema cannot
  // express details such as a grammar.
  std::string description = "Original tool definition:\n```json\n" + to_canonical_json(tool) + "\n```";
  Json definition = JsonObject{
      {"type", "function"},
      {"function",
       JsonObject{
           {"name", *name},
           {"description", description},
           {"parameters",
            JsonObject{{"type", "object"},
                       {"properties",
                        JsonObject{{"input",
                                    JsonObject{{"type", "string"},
                                               {"description",
                                                "Raw string input for the original custom tool. Preserve "
                                                "formatting exactly and follow the original tool definition "
                                                "embedded in the description."}}}}},
                       {"required", JsonArray{"input"}}}}}}};
  register_tool(map, *name, ToolKindEntry{*name, std::nullopt, ToolKind::Custom}, std::move(definition));
}

void register_namespace_tool(ToolKindMap& map, JsonView tool) {
  auto namespace_name = tool["name"].string();
  if (!namespace_name) return;
  // "tools" is used whenever the key is present, even if it is no array; "children" is read only
  // when the key is absent. Children that are not functions are left out.
  JsonView children = tool.object()->contains("tools") ? tool["tools"] : tool["children"];
  if (!children.is_array()) return;
  for (const Json& child : children.items())
    if (JsonView(child)["type"] == "function")
      register_function_tool(map, child, std::string(*namespace_name));
}

Json tool_search_definition() {
  return JsonObject{
      {"type", "function"},
      {"function",
       JsonObject{
           {"name", "tool_search"},
           {"description",
            "Search and load Codex tools, plugins, connectors, and MCP namespaces for the current task."},
           {"parameters",
            JsonObject{
                {"type", "object"},
                {"properties",
                 JsonObject{
                     {"query", JsonObject{{"type", "string"},
                                          {"description", "Search query for tools or connectors to load."}}},
                     {"limit", JsonObject{{"type", "integer"},
                                          {"description", "Maximum number of tool groups to return."}}}}},
                {"required", JsonArray{"query"}}}}}}};
}

void collect_tool(ToolKindMap& map, const Json& tool) {
  if (tool.is_string()) {
    // A bare string is taken as the name of a custom tool.
    register_custom_tool(map, JsonObject{{"type", "custom"}, {"name", tool}});
    return;
  }
  JsonView view(tool);
  if (!view.is_object()) return;
  const std::string_view type = view["type"].text();
  if (!view["type"].is_string()) return;
  if (type == "custom") {
    register_custom_tool(map, tool);
  } else if (type == "function") {
    register_function_tool(map, view, std::nullopt);
  } else if (type == "namespace") {
    register_namespace_tool(map, view);
  } else if (type == "tool_search") {
    // Tools of a type not handled in this chain, such as hosted ones, are not registered and so do
    // not reach the Chat request.
    register_tool(map, "tool_search", ToolKindEntry{"tool_search", std::nullopt, ToolKind::ToolSearch},
                  tool_search_definition());
  }
}

// Tools that earlier tool searches loaded are known too.
void collect_tools_from_history(ToolKindMap& map, const Json& value) {
  // Looks at every depth of the input, so a search output is found even when it is nested inside
  // another item.
  if (const auto* array = value.if_array()) {
    for (const Json& element : *array) collect_tools_from_history(map, element);
  } else if (const auto* object = value.if_object()) {
    JsonView view(value);
    if (view["type"] == "tool_search_output" && view["tools"].is_array())
      for (const Json& tool : view["tools"].items()) collect_tool(map, tool);
    for (const auto& entry : *object) collect_tools_from_history(map, entry.value());
  }
}

}  // namespace

ToolKindMap tool_kind_map_from_request(const Json& request) {
  ToolKindMap map;
  JsonView view(request);
  for (const Json& tool : view["tools"].items()) collect_tool(map, tool);
  // History comes second on purpose: when both define the same flat name, the request's current
  // definition wins.
  if (view["input"].exists()) collect_tools_from_history(map, *view["input"].get());
  return map;
}

const ToolKindEntry* find_tool_kind(const ToolKindMap& map, std::string_view name) {
  auto found = map.entries.find(std::string(name));
  return found == map.entries.end() ? nullptr : &found->second;
}

bool is_custom_tool(const ToolKindMap& map, std::string_view name) {
  const ToolKindEntry* entry = find_tool_kind(map, name);
  return entry && entry->kind == ToolKind::Custom;
}

// "files" and "read" give "files__read". A longer result is cut and ends in "__" plus 16 hex
// digits from the hash of the full name: 18 bytes, which leaves at most 46 for the start. Two long
// names with the same beginning thus still differ, and the same input gives the same name each
// time.
std::string flat_tool_name(std::string_view namespace_name, std::string_view name) {
  std::string joined = std::string(namespace_name) + "__" + std::string(name);
  if (joined.size() <= kMaxToolName) return joined;
  const std::string suffix = "__" + hex_encode_lower(sha256(joined).substr(0, 8));
  std::string flat(take_bytes(joined, kMaxToolName - suffix.size()));
  return flat + suffix;
}

std::string registered_tool_name(const ToolKindMap& map, std::string_view name,
                                 std::optional<std::string_view> namespace_name) {
  // Without a namespace the name is already the one the tool was registered under.
  if (!namespace_name || namespace_name->empty()) return std::string(name);
  auto found = map.flat_names.find({std::string(*namespace_name), std::string(name)});
  if (found != map.flat_names.end()) return found->second;
  // A call in the history may refer to a tool that is no longer declared; it gets the name
  // registration would have given it.
  return flat_tool_name(*namespace_name, name);
}

std::optional<std::string> function_tool_name(JsonView tool) {
  JsonView function = tool["function"];
  // A "name" key in the nested object decides alone: if its value is blank or no string, the outer
  // name is not tried and the tool counts as nameless.
  JsonView name =
      function.is_object() && function.object()->contains("name") ? function["name"] : tool["name"];
  return owned(non_blank(name.string()));
}

Json normalize_tool_parameters(JsonView parameters) {
  // Function parameters must be an object schema. Anything else is replaced by one with no
  // properties, and an object with a missing or different "type" has it set to "object" while its
  // other members stay.
  Json schema = parameters.is_object() ? parameters.copy()
                                       : Json(JsonObject{{"type", "object"}, {"properties", JsonObject{}}});
  JsonObject& object = schema.get_object();
  if (member(object, "type") != "object") object["type"] = "object";
  return schema;
}

}  // namespace quilvane
