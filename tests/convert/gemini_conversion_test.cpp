#include "base/text.h"
#include "convert/anthropic_to_gemini_request.h"
#include "convert/gemini_to_anthropic_response.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

std::string reply(std::string_view body, const ToolSchemaIndex* index = nullptr) {
  const Json value = json(body);
  const auto result = gemini_to_anthropic_response(value, {}, index);
  return result ? write_json(*result) : result.error().message;
}

std::string request(std::string_view body, const GeminiShadowSource& shadow = {}) {
  const Json value = json(body);
  const auto result = anthropic_to_gemini_request(value, shadow);
  return result ? write_json(*result) : result.error().message;
}

TEST(GeminiToAnthropicResponse, BlocksCandidatesAndUsage) {
  EXPECT_EQ(
      reply(
          R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":100,"totalTokenCount":130,"cachedContentTokenCount":40}})"),
      R"({"id":"","type":"message","role":"assistant","content":[{"type":"text","text":"Request blocked by Gemini safety filters: SAFETY"}],)"
      R"("model":"","stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":60,"output_tokens":30,"cache_read_input_tokens":40}})");
  EXPECT_EQ(reply("{}"), "No candidates in Gemini response");
  EXPECT_EQ(reply(R"({"candidates":[]})"), "No candidates in Gemini response");

  const std::string tools =
      reply(R"({"candidates":[{"content":{"parts":[{"text":"x","thought":true},{"text":""},{"text":"a"},
      {"functionCall":{"name":"f","args":{"k":1}}}]},"finishReason":"STOP"}]})");
  EXPECT_NE(tools.find(R"("content":[{"type":"text","text":"a"},{"type":"tool_use","id":"gemini_synth_)"),
            std::string::npos);
  EXPECT_NE(tools.find(R"("stop_reason":"tool_use")"), std::string::npos);
  EXPECT_NE(
      reply(
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]},"finishReason":"OTHER"}]})")
          .find(R"("stop_reason":"end_turn")"),
      std::string::npos);
}

TEST(GeminiToAnthropicResponse, RepairsMisnamedArguments) {
  const Json client = json(R"({"tools":[
      {"name":"skill","input_schema":{"properties":{"skill":{},"args":{}}}},
      {"name":"bash","input_schema":{"properties":{"command":{},"description":{}}}},
      {"name":"read","input_schema":{"properties":{"file_path":{},"limit":{}},"required":["file_path"]}}]})");
  const ToolSchemaIndex index = index_tool_schemas(client);
  const auto args_after = [&](std::string_view name, std::string_view args) {
    JsonArray parts{JsonObject{{"functionCall", JsonObject{{"name", name}, {"args", json(args)}}}}};
    rectify_gemini_tool_args(parts, &index);
    return write_json(parts[0].as_object().at("functionCall").as_object().at("args"));
  };
  EXPECT_EQ(args_after("skill", R"({"name":"pdf"})"), R"({"skill":"pdf"})");
  EXPECT_EQ(args_after("bash", R"({"parameters":{"command":["ls"]}})"), R"({"command":"ls"})");
  EXPECT_EQ(args_after("read", R"({"path":"a"})"), R"({"file_path":"a"})");
  EXPECT_EQ(args_after("read", R"({"path":"a","p":1})"), R"({"path":"a","p":1})");
  EXPECT_EQ(args_after("other", R"({"path":"a"})"), R"({"path":"a"})");
}

TEST(AnthropicToGeminiRequest, BuildsSystemContentsConfigAndTools) {
  EXPECT_EQ(
      request(R"({"model":"gemini-2.5-pro","system":"A","max_tokens":5,"temperature":null,
      "tools":[{"name":"f","input_schema":{"type":"object","properties":{}}},{"type":"BatchTool"}],
      "tool_choice":{"type":"tool","name":"f"},
      "messages":[{"role":"system","content":"B"},{"role":"user","content":"hi"},
                  {"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"c1","name":"f","input":{"a":1}}]},
                  {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}]}]})"),
      R"({"systemInstruction":{"parts":[{"text":"A\n\nB"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1},"id":"c1"}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":{"content":"x\ny"},"id":"c1"}}]}],)"
      R"("generationConfig":{"maxOutputTokens":5,"temperature":null},)"
      R"("tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{"type":"object","properties":{}}}]}],)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}}})");
}

TEST(AnthropicToGeminiRequest, RefusesWhatGeminiCannotTake) {
  EXPECT_EQ(request(R"({"system":5})"), "Anthropic system must be a string or an array");
  EXPECT_EQ(request(R"({"tool_choice":"any"})"), "Unsupported Gemini tool_choice string: any");
  EXPECT_EQ(request(R"({"tool_choice":{"type":"weird"}})"), "Unsupported Gemini tool_choice type: weird");
  EXPECT_EQ(
      request(
          R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"u"}}]}]})"),
      "Gemini Native only supports base64 image sources, got `url`");
  EXPECT_EQ(request(R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"a","name":"f"}]}]})"),
            "tool_use blocks are only valid in assistant messages");
  EXPECT_EQ(
      request(R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"zz"}]}]})"),
      "Unable to resolve Gemini functionResponse.name for tool_use_id `zz`");
  EXPECT_EQ(request(R"({"messages":[{"role":"user","content":5}]})"),
            "Anthropic message content must be a string or array");
}

TEST(AnthropicToGeminiRequest, ToolResultMediaGoesNative) {
  const std::string body =
      R"({"model":"MODEL","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"gemini_synth_1","name":"shot"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"gemini_synth_1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ"}}]}]}]})";
  const auto with_model = [&](std::string_view model) { return request(replace_all(body, "MODEL", model)); };
  EXPECT_NE(
      with_model("gemini-2.5-pro")
          .find(
              R"([{"functionResponse":{"name":"shot","response":{"content":"[quilvane: tool result media attached as native media]"}}},)"
              R"({"text":"[quilvane: media output of tool call gemini_synth_1]"},{"inlineData":{"mimeType":"image/png","data":"QQ"}}])"),
      std::string::npos);
  EXPECT_NE(with_model("models/GEMINI-3-pro")
                .find(R"("parts":[{"inlineData":{"mimeType":"image/png","data":"QQ"}}]}}])"),
            std::string::npos);
}

TEST(AnthropicToGeminiRequest, RecordedTurnsCarryTheirSignaturesBack) {
  GeminiShadowStore store;
  store.record_shadow_turn("p", "s", json(R"({"parts":[{"text":"old"}]})"), {});
  store.record_shadow_turn(
      "p", "s",
      json(R"({"parts":[{"functionCall":{"id":"c1","name":"read","args":{}},"thoughtSignature":"sig1"}]})"),
      {{"c1", "read", JsonObject(), "sig1"}});
  store.record_shadow_turn("p", "s", json(R"({"parts":[{"text":"second","thoughtSignature":"sig2"}]})"), {});
  const std::string body = R"({"messages":[{"role":"user","content":"q"},
      {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"mcp:read","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r"}]},
      {"role":"assistant","content":"second"}]})";
  const std::string converted = request(body, {&store, "p", "s"});
  EXPECT_NE(
      converted.find(
          R"({"role":"model","parts":[{"functionCall":{"id":"c1","name":"read","args":{}},"thoughtSignature":"sig1"}]})"),
      std::string::npos)
      << converted;
  EXPECT_NE(converted.find(R"({"role":"model","parts":[{"text":"second","thoughtSignature":"sig2"}]})"),
            std::string::npos);
  EXPECT_EQ(request(body).find("sig"), std::string::npos);
}

}  // namespace
}  // namespace quilvane::test
