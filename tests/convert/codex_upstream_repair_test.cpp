#include <gtest/gtest.h>

#include "convert/copilot_model_ids.h"
#include "convert/moonshot_tool_schema.h"
#include "convert/responses_namespace_tools.h"
#include "convert/xai_responses.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(NamespaceTools, FlattenAndRestore) {
  Json request = json(R"({"tools":[{"type":"function","name":"search"},
      {"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup","description":"d"},
                                                 {"type":"custom","name":"x"},{"type":"function","name":"update"}]}],
      "input":[{"type":"function_call","namespace":" crm ","name":"lookup"},{"type":"function_call_output","namespace":"crm"}],
      "tool_choice":{"type":"function","namespace":"crm","name":"update"}})");
  const NamespaceToolMap map = namespace_tool_map(request);
  EXPECT_TRUE(must(flatten_namespace_tools(request)));
  EXPECT_EQ(request, json(R"({"tools":[{"type":"function","name":"search"},
      {"type":"function","name":"crm__lookup","description":"d"},{"type":"function","name":"crm__update"}],
      "input":[{"type":"function_call","name":"crm__lookup"},{"type":"function_call_output","namespace":"crm"}],
      "tool_choice":{"type":"function","name":"crm__update"}})"));

  Json event =
      json(R"({"type":"response.output_item.done","item":{"type":"function_call","name":"crm__lookup"}})");
  EXPECT_TRUE(restore_namespace_tool_names(event, map));
  EXPECT_EQ(JsonView(event)["item"].copy(),
            json(R"({"type":"function_call","name":"lookup","namespace":"crm"})"));

  Json colliding = json(R"({"tools":[{"type":"custom","name":"crm__lookup"},
      {"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup"}]}]})");
  const Json before = colliding;
  EXPECT_EQ(error_of(flatten_namespace_tools(colliding)),
            "格式转换错误: namespace tool crm/lookup flattens to crm__lookup which collides with a top-level "
            "tool of the "
            "same name; rename one of them");
  EXPECT_EQ(colliding, before);
  Json twins = json(R"({"tools":[{"type":"namespace","name":"a_","tools":[{"type":"function","name":"b"}]},
      {"type":"namespace","name":"a","tools":[{"type":"function","name":"_b"}]}]})");
  EXPECT_EQ(error_of(flatten_namespace_tools(twins)),
            "格式转换错误: namespace tools a_/b and a/_b both flatten to a___b; rename one of them");
}

TEST(XaiResponses, SanitizesTheRequest) {
  Json request = json(R"({"model":"gpt-5.5","stop":"x","safety_identifier":"s",
      "tools":[{"type":"web_search","external_web_access":true},{"type":"custom","name":"c"},
               {"type":"function","name":"lookup","parameters":{"$defs":{"D":{"type":"string"}},"anyOf":[
                  {"type":"object","properties":{"a":{"$ref":"#/$defs/D"},"b":{}},"required":["a","b"]},
                  {"type":"object","properties":{"c":{}},"required":["b","c"]},{"type":"null"}]}},
               {"type":"function","name":"codex_app__automation_update","strict":true}],
      "tool_choice":{"type":"function","name":"gone"},
      "input":[{"type":"agent_message","id":"a1","content":"hello","extra":1},
               {"type":"reasoning","content":null}]})");
  sanitize_responses_request_for_xai(request, "p1", "grok-4.5", json(R"({})"));
  EXPECT_EQ(request, json(R"({"model":"grok-4.5",
      "tools":[{"type":"web_search"},
               {"type":"function","name":"lookup","parameters":{"type":"object","properties":{"a":{"$ref":"#/$defs/D"},"b":{},"c":{}},
                  "required":["b"],"$defs":{"D":{"type":"string"}}}},
               {"type":"function","name":"codex_app__automation_update","strict":false,
                "parameters":{"type":"object","properties":{},"additionalProperties":true}}],
      "input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}],"id":"a1"},
               {"type":"reasoning"}]})"));
  Json again = request;
  sanitize_responses_request_for_xai(again, "p1", "grok-4.5", json(R"({})"));
  EXPECT_EQ(again, request);
}

TEST(XaiResponses, RepairsStreamEventsHoweverCut) {
  const NamespaceToolMap map = namespace_tool_map(
      json(R"({"tools":[{"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup"}]}]})"));
  EXPECT_EQ(
      rewrite_xai_responses_event("event: response.function_call_arguments.done\nid: 7\ndata: "
                                  "{\"type\":\"response.function_call_arguments.done\","
                                  "\"arguments\":\"{\\\"count\\\":3.0,\\\"neg\\\":-0.0,\\\"f\\\":2.5}\"}",
                                  map),
      "event: response.function_call_arguments.done\ndata: "
      "{\"type\":\"response.function_call_arguments.done\","
      "\"arguments\":\"{\\\"count\\\":3,\\\"neg\\\":0,\\\"f\\\":2.5}\"}\n\n");
  const std::string untouched =
      "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"3.0\"}";
  EXPECT_EQ(rewrite_xai_responses_event(untouched, map), untouched + "\n\n");

  const std::string stream =
      "data: "
      "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"name\":\"crm__lookup\"}"
      "}\r\n\r\n"
      "data: [DONE]";
  const std::string expected =
      "data: "
      "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"name\":\"lookup\","
      "\"namespace\":\"crm\"}}\n\ndata: [DONE]\n\n";
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    XaiResponsesStream pass(map);
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += step)
      pass.feed(std::string_view(stream).substr(at, step), out);
    pass.finish(out);
    EXPECT_EQ(out, expected) << step;
  }
  XaiResponsesStream cut(map);
  std::string out;
  cut.feed("data: \xC3", out);
  cut.finish(out);
  EXPECT_EQ(out, "data: \xEF\xBF\xBD\n\n");
}

TEST(MoonshotToolSchema, MovesRefSiblingsIntoAllOf) {
  EXPECT_TRUE(is_moonshot_host("https://API.Moonshot.cn/v1"));
  EXPECT_FALSE(is_moonshot_host("https://notkimi.com"));
  EXPECT_FALSE(is_moonshot_host("kimi.com"));
  Json body = json(R"({"tools":[{"function":{"parameters":{"properties":{"a":{"$ref":"#/x","description":"d"},
      "b":{"items":{"items":{"$ref":"#/y","title":"t"}}}},"$defs":{"z":{"$ref":"#/z","allOf":[{"type":"string"}],"x":1}},
      "enum":[{"$ref":"#/k","v":1}]}}},{"function":{"parameters":{"$ref":"#/only"}}}]})");
  EXPECT_EQ(fix_moonshot_tool_schemas(body), 1u);
  EXPECT_EQ(JsonView(body)["tools"][std::size_t{0}]["function"]["parameters"].copy(),
            json(R"({"properties":{"a":{"description":"d","allOf":[{"$ref":"#/x"}]},
      "b":{"items":{"items":{"title":"t","allOf":[{"$ref":"#/y"}]}}}},"$defs":{"z":{"allOf":[{"type":"string"},{"$ref":"#/z"}],"x":1}},
      "enum":[{"$ref":"#/k","v":1}]})"));
}

TEST(CopilotModelIds, RewritesAndResolves) {
  const std::vector<std::pair<std::string, std::string>> rewrites = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4.5"},
      {"claude-opus-4-1", "claude-opus-4.1"},
      {"claude-sonnet-4-5[1m]", "claude-sonnet-4.5-1m"},
      {"claude-sonnet-4.5[1m]", "claude-sonnet-4.5-1m"},
      {"Claude-Haiku-4-5", "Claude-Haiku-4.5"},
      {"claude-sonnet-4-20250514", ""},
      {"claude-sonnet-4.5", ""}};
  for (const auto& [model, expected] : rewrites)
    EXPECT_EQ(copilot_model_id_from_claude(model).value_or(""), expected) << model;
  const std::vector<std::string> live = {"claude-sonnet-4", "claude-sonnet-4.5", "claude-3.7-sonnet",
                                         "claude-opus-4.5", "claude-opus-4.6"};
  EXPECT_EQ(resolve_copilot_model("claude-3-5-sonnet-20241022", live).value_or(""), "claude-sonnet-4.5");
  EXPECT_EQ(resolve_copilot_model("claude-opus-4-6[1m]", live).value_or(""), "claude-opus-4.6");
  EXPECT_EQ(resolve_copilot_model("CLAUDE-SONNET-4", live).value_or(""), "");
  // Only a "-1m" in lower case asks for long context; the list's entries match it in any case.
  const std::vector<std::string> long_live = {"claude-opus-4.5-1M", "claude-opus-4.6"};
  EXPECT_EQ(resolve_copilot_model("claude-opus-4.6-1M", long_live).value_or(""), "claude-opus-4.6");
  EXPECT_EQ(resolve_copilot_model("claude-opus-4-6[1m]", long_live).value_or(""), "claude-opus-4.5-1M");
  const Json body = normalize_copilot_request_model(json(R"({"model":"claude-opus-4-1","x":1})"));
  EXPECT_EQ(body, json(R"({"model":"claude-opus-4.1","x":1})"));
}

}  // namespace
}  // namespace quilvane::test
