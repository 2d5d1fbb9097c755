/*
 * Edits the parameter schemas of a request's tools in place, walking down through the keywords
 * that hold subschemas. The walk counts its edits, and a count above zero makes one changed tool.
 * The host test is separate: the rewrite does not consult it, so the caller decides when to apply
 * it.
 */
#include "convert/moonshot_tool_schema.h"

#include "base/text.h"
#include "base/url.h"

namespace quilvane {
namespace {

constexpr std::string_view kMoonshotHosts[] = {"moonshot.cn", "moonshot.ai", "kimi.com"};

// {"$ref": "#/$defs/A", "description": "x"} becomes {"description": "x", "allOf": [{"$ref":
// "#/$defs/A"}]}. A "$ref" that stands alone stays, so a second run changes nothing.
std::size_t move_ref_siblings_into_all_of(Json& schema) {
  JsonObject* object = schema.if_object();
  if (!object) return 0;
  std::size_t changes = 0;
  if (object->size() > 1 && member(*object, "$ref").is_string()) {
    Json ref = *remove_member(*object, "$ref");
    Json reference = JsonObject{{"$ref", std::move(ref)}};
    if (JsonArray* all_of = find_array(schema, "allOf")) {
      all_of->push_back(std::move(reference));
    } else {
      (*object)["allOf"] = JsonArray{std::move(reference)};
    }
    ++changes;
  }
  for (auto& entry : *object) {
    const std::string_view key = entry.key();
    Json& value = entry.value();
    // The keys of these maps are names chosen by the schema's writer, so only their values are
    // walked. A property that is called "$ref" is not mistaken for the keyword.
    if (is_one_of(key, {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas",
                        "dependencies"})) {
      if (auto* map = value.if_object())
        for (auto& schema_entry : *map) changes += move_ref_siblings_into_all_of(schema_entry.value());
    } else if (is_one_of(key, {"allOf", "anyOf", "oneOf", "prefixItems"})) {
      if (auto* list = value.if_array())
        for (Json& element : *list) changes += move_ref_siblings_into_all_of(element);
    } else if (is_one_of(key, {"items", "additionalItems", "unevaluatedItems", "contains",
                               "additionalProperties", "unevaluatedProperties", "propertyNames", "not", "if",
                               "then", "else", "contentSchema"})) {
      // Some of these, such as "items", may hold a list of schemas instead of one.
      if (auto* list = value.if_array()) {
        for (Json& element : *list) changes += move_ref_siblings_into_all_of(element);
      } else {
        changes += move_ref_siblings_into_all_of(value);
      }
    }
  }
  return changes;
}

}  // namespace

bool is_moonshot_host(std::string_view base_url) {
  auto url = Url::parse(trim(base_url));
  if (!url || url->host.empty()) return false;
  const std::string host = ascii_lower(url->host);
  for (std::string_view entry : kMoonshotHosts) {
    if (host == entry) return true;
    // The dot makes it a true subdomain: "api.moonshot.ai" matches, "notmoonshot.ai" does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::size_t fix_moonshot_tool_schemas(Json& body) {
  JsonArray* tools = find_array(body, "tools");
  if (!tools) return 0;
  std::size_t changed = 0;
  for (Json& tool : *tools) {
    JsonObject* function = find_object(tool, "function");
    if (!function || !function->contains("parameters")) continue;
    if (move_ref_siblings_into_all_of((*function)["parameters"]) > 0) ++changed;
  }
  return changed;
}

}  // namespace quilvane
