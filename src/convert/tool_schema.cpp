/*
 * Restates client tool declarations along two separate routes. For Chat Completions, the parameter
 * schema gets a light cleaning and is wrapped as a function tool. For Gemini, the schema first
 * loses its meta keys, is then tested against a list of known keys, and goes out whole as
 * "parametersJsonSchema" or reduced as "parameters". The test and the reduction share that one
 * list, so they must change together. The recursive helpers take a schema by value and return it,
 * so callers move a node out and assign the result back to the same place.
 */
#include "convert/tool_schema.h"

#include <array>

#include "base/text.h"

namespace quilvane {
namespace {

// A key missing here makes `needs_parameters_json_schema` answer true, so adding one moves schemas
// that use it from the whole form to the reduced one. If a new key holds subschemas, both
// functions below also need a branch that descends into it.
constexpr std::array<std::string_view, 22> kGeminiSchemaKeys = {
    "type",        "enum",          "title",         "items",           "anyOf",     "format",
    "pattern",     "example",       "default",       "minimum",         "maximum",   "nullable",
    "maxItems",    "minItems",      "required",      "minLength",       "maxLength", "properties",
    "description", "minProperties", "maxProperties", "propertyOrdering"};

bool in_gemini_subset(std::string_view key) {
  return std::ranges::find(kGeminiSchemaKeys, key) != kGeminiSchemaKeys.end();
}

}  // namespace

// A value that is not an object, or has no type, is kept.
bool keep_non_batch_tool(JsonView tool) { return !(tool.is_object() && tool["type"] == "BatchTool"); }

Json clean_tool_parameter_schema(Json schema, bool top_level) {
  JsonObject* object = schema.if_object();
  if (!object) return schema;
  // Nested schemas get no default type: a root {} becomes {"type":"object","properties":{}}, while
  // a property given as {} stays {}. A root that already has a type gains no "properties".
  if (top_level && !object->contains("type")) {
    (*object)["type"] = "object";
    if (!object->contains("properties")) (*object)["properties"] = JsonObject();
  }
  // Removing a key moves the last member into its place, as upstreams have always seen it.
  if (JsonView(object->if_contains("format")) == "uri") object->erase("format");
  if (Json* properties = find_member(schema, "properties"); properties && properties->is_object()) {
    for (auto& property : properties->as_object()) {
      property.value() = clean_tool_parameter_schema(std::move(property.value()), false);
    }
  }
  if (Json* items = find_member(schema, "items"))
    *items = clean_tool_parameter_schema(std::move(*items), false);
  return schema;
}

JsonObject chat_tool_from_anthropic_tool(JsonView tool) {
  // An absent "input_schema" counts as {}, which the cleaning then fills with a type and empty
  // properties.
  const JsonView schema = tool["input_schema"];
  JsonObject function{{"name", tool["name"].text()},
                      {"description", tool["description"].copy()},
                      {"parameters", clean_tool_parameter_schema(
                                         schema.exists() ? schema.copy() : Json(JsonObject()), true)}};
  return JsonObject{{"type", "function"}, {"function", std::move(function)}};
}

Json strip_schema_meta_keys(Json schema) {
  if (JsonArray* items = schema.if_array()) {
    for (Json& item : *items) item = strip_schema_meta_keys(std::move(item));
    return schema;
  }
  JsonObject* object = schema.if_object();
  if (!object) return schema;
  object->erase("$schema");
  object->erase("$id");
  // The map itself is not treated as a schema, just its values, so a property that happens to be
  // named "$id" survives.
  if (Json* properties = find_member(schema, "properties"); properties && properties->is_object()) {
    for (auto& property : properties->as_object())
      property.value() = strip_schema_meta_keys(std::move(property.value()));
  }
  if (Json* items = find_member(schema, "items")) *items = strip_schema_meta_keys(std::move(*items));
  for (const std::string_view key : {"anyOf", "oneOf", "allOf", "prefixItems"}) {
    if (JsonArray* list = find_array(schema, key)) {
      for (Json& item : *list) item = strip_schema_meta_keys(std::move(item));
    }
  }
  // "additionalProperties" may be a plain boolean; the recursion hands such a value back
  // unchanged.
  for (const std::string_view key : {"not", "if", "then", "else", "additionalProperties"}) {
    if (Json* nested = find_member(schema, key)) *nested = strip_schema_meta_keys(std::move(*nested));
  }
  return schema;
}

// One hit at any visited depth decides for the whole schema:
// {"type":"object","properties":{"a":{"const":1}}} gives true because of the nested "const".
bool needs_parameters_json_schema(const Json& schema) {
  if (const JsonArray* items = schema.if_array()) {
    return std::ranges::any_of(*items, [](const Json& item) { return needs_parameters_json_schema(item); });
  }
  const JsonObject* object = schema.if_object();
  if (!object) return false;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const Json& value = member.value();
    if (!in_gemini_subset(key)) return true;
    // A type list such as ["string","null"] counts as outside the subset although the key itself
    // is listed.
    if (key == "type" && value.is_array()) return true;
    if (key == "items" && (!value.is_object() || needs_parameters_json_schema(value))) return true;
    if (key == "anyOf" && (!value.is_array() || needs_parameters_json_schema(value))) return true;
    // Property names are free text, so they are not checked against the key list; their schemas
    // are.
    if (key == "properties") {
      if (!value.is_object()) return true;
      for (const auto& property : value.as_object()) {
        if (needs_parameters_json_schema(property.value())) return true;
      }
    }
  }
  return false;
}

// After a false answer from `needs_parameters_json_schema` nothing is lost here, since that test
// has ruled out unlisted keys and wrongly shaped "items", "anyOf" and "properties". Called without
// it, this drops them silently.
Json to_gemini_schema(Json schema) {
  JsonObject* object = schema.if_object();
  if (!object) return schema;
  JsonObject reduced;
  for (auto& member : *object) {
    const std::string_view key = member.key();
    Json& value = member.value();
    if (!in_gemini_subset(key)) continue;
    if (key == "items") {
      if (value.is_object()) reduced[key] = to_gemini_schema(std::move(value));
    } else if (key == "anyOf") {
      if (!value.is_array()) continue;
      JsonArray options;
      for (Json& option : value.as_array()) options.push_back(to_gemini_schema(std::move(option)));
      reduced[key] = std::move(options);
    } else if (key == "properties") {
      if (!value.is_object()) continue;
      JsonObject properties;
      for (auto& property : value.as_object())
        properties[property.key()] = to_gemini_schema(std::move(property.value()));
      reduced[key] = std::move(properties);
    } else {
      reduced[key] = std::move(value);
    }
  }
  return reduced;
}

JsonObject gemini_function_declaration_from_tool(JsonView tool) {
  const JsonView input = tool["input_schema"];
  // Stripping must come before the test below: a leftover "$schema" is not in the key list and
  // would send the schema whole.
  Json schema = strip_schema_meta_keys(input.exists() ? input.copy() : Json(JsonObject()));
  if (JsonObject* object = schema.if_object()) {
    if (!object->contains("type")) (*object)["type"] = "object";
    // A root with another type, such as "string", gets no "properties".
    if (JsonView(object->if_contains("type")) == "object" && !object->contains("properties")) {
      (*object)["properties"] = JsonObject();
    }
  }
  JsonObject declaration{{"name", tool["name"].text()}, {"description", tool["description"].text()}};
  if (needs_parameters_json_schema(schema)) {
    declaration["parametersJsonSchema"] = std::move(schema);
  } else {
    declaration["parameters"] = to_gemini_schema(std::move(schema));
  }
  return declaration;
}

}  // namespace quilvane
