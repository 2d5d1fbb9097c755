/*
 * Checks how tool declarations are turned into Gemini and chat form, mostly by comparing the
 * written JSON, so key order is part of what is expected. Gemini gets either a reduced schema
 * under "parameters" or the untouched one under "parametersJsonSchema", never both.
 */
#include "convert/tool_schema.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

std::string declared(std::string_view tool) {
  const Json value = json(tool);
  return write_json(gemini_function_declaration_from_tool(value));
}

TEST(ToolSchema, GeminiDeclarationsUseTheSubsetOrTheWholeSchema) {
  EXPECT_EQ(declared(R"({"name":"f"})"),
            R"({"name":"f","description":"","parameters":{"type":"object","properties":{}}})");
  // "$schema" and "$id" can be dropped without changing what the schema accepts, so the reduced
  // form is used.
  EXPECT_EQ(
      declared(R"({"name":"f","input_schema":{"$schema":"x","type":"object",
                         "properties":{"a":{"type":"string","$id":"i"}}}})"),
      R"({"name":"f","description":"","parameters":{"properties":{"a":{"type":"string"}},"type":"object"}})");
  // "additionalProperties" restricts the input, so even nested inside a property it sends the
  // whole schema unreduced. A list of types does the same in the next case.
  EXPECT_EQ(
      declared(R"({"name":"f","input_schema":{"type":"object","properties":{"a":{"type":"object",
                         "additionalProperties":false}}}})"),
      R"({"name":"f","description":"","parametersJsonSchema":{"type":"object","properties":{"a":{"type":"object",)"
      R"("additionalProperties":false}}}})");
  EXPECT_EQ(declared(R"({"input_schema":{"type":["string","null"]}})"),
            R"({"name":"","description":"","parametersJsonSchema":{"type":["string","null"]}})");
  EXPECT_EQ(declared(R"("just a string")"),
            R"({"name":"","description":"","parameters":{"type":"object","properties":{}}})");
  EXPECT_EQ(write_json(to_gemini_schema(json(R"({"type":"array","items":[{}],"additionalProperties":{}})"))),
            R"({"type":"array"})");
}

// Cleaning reaches into properties: "u" loses its "uri" format and keeps its title, while "o" does
// not gain a type.
TEST(ToolSchema, ChatParametersAreCleaned) {
  const Json tool = json(R"({"name":"f","description":"d","input_schema":{"type":"object","properties":{
      "u":{"format":"uri","type":"string","title":"t"},"o":{"properties":{}}}}})");
  EXPECT_EQ(write_json(chat_tool_from_anthropic_tool(tool)),
            R"({"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object",)"
            R"("properties":{"u":{"title":"t","type":"string"},"o":{"properties":{}}}}}})");
  EXPECT_EQ(clean_tool_parameter_schema(json(R"({"type":"string"})"), true), json(R"({"type":"string"})"));
  const Json batch = json(R"({"type":"BatchTool"})"), text = Json("BatchTool");
  // An object is dropped by its "type" member; a bare string with the same text has no such member
  // and stays.
  EXPECT_FALSE(keep_non_batch_tool(batch));
  EXPECT_TRUE(keep_non_batch_tool(text));
}

}  // namespace
}  // namespace quilvane::test
