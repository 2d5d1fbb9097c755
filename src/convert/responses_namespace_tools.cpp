/*
 * Rewrites the namespace tools of a Responses request into plain function tools and turns the
 * resulting calls back. Both directions rest on a map from flat name to namespace and member name:
 * flatten_namespace_tools builds its own while checking for collisions, and namespace_tool_map
 * builds one for the way back. That second map has to be taken from the request before flattening,
 * because flattening removes the namespace entries it is read from. Replies then go with it to
 * restore_namespace_tool_names, which edits them in place.
 */
#include "convert/responses_namespace_tools.h"

#include <set>

#include "base/text.h"
#include "convert/responses_tool_kinds.h"

namespace quilvane {
namespace {

bool is_namespace_entry(JsonView tool) { return tool["type"] == "namespace"; }

// Copies the members, so that the rebuild can rename and move them freely. The presence of the
// "tools" key decides: an empty "tools" list still hides "children". The entry must be an object,
// which the callers establish with is_namespace_entry.
std::vector<Json> namespace_member_tools(JsonView entry) {
  JsonView members = entry.object()->contains("tools") ? entry["tools"] : entry["children"];
  const auto items = members.items();
  return std::vector<Json>(items.begin(), items.end());
}

// The returned view points into the member, so it must be used before the member's name is
// overwritten or the member is moved.
std::optional<std::string_view> member_function_name(JsonView member) {
  if (member["type"] != "function") return std::nullopt;
  return non_blank(member["name"].string());
}

void flatten_call_namespace(Json& value, const NamespaceToolMap& map) {
  JsonView view(value);
  auto namespace_name = non_blank(view["namespace"].string());
  auto name = non_blank(view["name"].string());
  if (!namespace_name || !name) return;
  const std::string flat = flat_tool_name(*namespace_name, *name);
  // A matching flat name is not enough: the map must hold the very same namespace and member,
  // otherwise the call keeps its namespace.
  auto found = map.find(flat);
  if (found == map.end() || found->second != std::pair{std::string(*namespace_name), std::string(*name)})
    return;
  value.get_object()["name"] = flat;
  remove_member(value, "namespace");
}

void flatten_input_function_calls(Json& value, const NamespaceToolMap& map) {
  if (auto* array = value.if_array()) {
    for (Json& element : *array) flatten_input_function_calls(element, map);
  } else if (auto* object = value.if_object()) {
    // A call is rewritten as a whole and not searched further, so look-alike objects nested inside
    // it stay as they are.
    if (JsonView(value)["type"] == "function_call") {
      flatten_call_namespace(value, map);
      return;
    }
    for (auto& entry : *object) flatten_input_function_calls(entry.value(), map);
  }
}

}  // namespace

NamespaceToolMap namespace_tool_map(const Json& request) {
  NamespaceToolMap map;
  for (const Json& tool : JsonView(request)["tools"].items()) {
    if (!is_namespace_entry(tool)) continue;
    auto namespace_name = non_blank(JsonView(tool)["name"].string());
    if (!namespace_name) continue;
    // If two members share a flat name, the first one stays in the map; reporting such a clash is
    // left to flatten_namespace_tools.
    for (const Json& member : namespace_member_tools(tool))
      if (auto name = member_function_name(member))
        map.try_emplace(flat_tool_name(*namespace_name, *name), std::string(*namespace_name),
                        std::string(*name));
  }
  return map;
}

ConvertResult<bool> flatten_namespace_tools(Json& request) {
  JsonArray* tools = find_array(request, "tools");
  // Without a namespace entry the request is left alone, including any namespace on the calls in
  // its input.
  if (!tools || std::ranges::none_of(*tools, [](const Json& tool) { return is_namespace_entry(tool); }))
    return false;

  std::set<std::string> top_level;
  for (const Json& tool : *tools) {
    JsonView view(tool);
    if (view["type"] != "function" && view["type"] != "custom") continue;
    if (auto name = non_blank(view["name"].string())) top_level.emplace(*name);
  }

  // Every collision is found before anything changes.
  NamespaceToolMap map;
  for (const Json& tool : *tools) {
    if (!is_namespace_entry(tool)) continue;
    auto namespace_name = non_blank(JsonView(tool)["name"].string());
    if (!namespace_name) continue;
    for (const Json& member : namespace_member_tools(tool)) {
      auto name = member_function_name(member);
      if (!name) continue;
      const std::string flat = flat_tool_name(*namespace_name, *name);
      std::pair<std::string, std::string> pair{std::string(*namespace_name), std::string(*name)};
      if (top_level.contains(flat)) {
        return fail_transform(
            "namespace tool {}/{} flattens to {} which collides with a top-level tool of the same name; "
            "rename one of "
            "them",
            pair.first, pair.second, flat);
      }
      auto [existing, inserted] = map.try_emplace(flat, pair);
      // The same namespace and member listed twice is no collision; the second copy is dropped in
      // the rebuild.
      if (!inserted && existing->second != pair) {
        return fail_transform("namespace tools {}/{} and {}/{} both flatten to {}; rename one of them",
                              existing->second.first, existing->second.second, pair.first, pair.second, flat);
      }
    }
  }

  // Members take the place of their namespace entry: a, a namespace with b and c, then d becomes
  // a, flat b, flat c, d. Members that are not named functions disappear with the entry.
  JsonArray rebuilt;
  std::set<std::string> emitted;
  for (Json& tool : *tools) {
    if (!is_namespace_entry(tool)) {
      rebuilt.push_back(std::move(tool));
      continue;
    }
    auto namespace_name = JsonView(tool)["name"].string();
    if (!namespace_name) continue;
    const std::string_view trimmed = trim(*namespace_name);
    for (Json& member : namespace_member_tools(tool)) {
      auto name = member_function_name(member);
      if (!name) continue;
      std::string flat = flat_tool_name(trimmed, *name);
      if (!emitted.insert(flat).second) continue;
      member.get_object()["name"] = std::move(flat);
      rebuilt.push_back(std::move(member));
    }
  }
  *tools = std::move(rebuilt);

  if (Json* input = find_member(request, "input")) flatten_input_function_calls(*input, map);
  if (Json* choice = find_member(request, "tool_choice")) {
    // A whole namespace can no longer be chosen once its entry is gone, so the choice falls back
    // to automatic.
    if (JsonView(*choice)["type"] == "namespace") {
      *choice = "auto";
    } else {
      flatten_call_namespace(*choice, map);
    }
  }
  return true;
}

bool restore_namespace_tool_names(Json& value, const NamespaceToolMap& map) {
  bool changed = false;
  if (auto* array = value.if_array()) {
    // The recursive call stands left of the || so that it still runs after an earlier element has
    // changed.
    for (Json& element : *array) changed = restore_namespace_tool_names(element, map) || changed;
  } else if (auto* object = value.if_object()) {
    JsonView view(value);
    if (view["type"] == "function_call" && view["name"].is_string() && !map.empty()) {
      if (auto found = map.find(std::string(view["name"].text())); found != map.end()) {
        (*object)["name"] = found->second.second;
        (*object)["namespace"] = found->second.first;
        changed = true;
      }
    }
    for (auto& entry : *object) changed = restore_namespace_tool_names(entry.value(), map) || changed;
  }
  return changed;
}

}  // namespace quilvane
