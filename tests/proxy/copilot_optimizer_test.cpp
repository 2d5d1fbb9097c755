#include "proxy/optimizers/copilot_optimizer.h"

#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using test::json;

CopilotClassification classify(std::string_view body, bool beta = false, bool detect = true) {
  return classify_copilot_request(json(body), beta, detect, detect);
}

TEST(CopilotOptimizer, ClassifiesWhoStartedTheRequest) {
  EXPECT_EQ(classify(R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})")
                .initiator,
            "agent");
  const auto plain = R"({"messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(classify(plain).initiator, "user");
  EXPECT_FALSE(classify(plain).is_warmup);
  EXPECT_TRUE(classify(plain, true).is_warmup);
  EXPECT_FALSE(
      classify(R"({"tools":[{"name":"t"}],"messages":[{"role":"user","content":"hi"}]})", true).is_warmup);

  const auto compact =
      R"({"system":"You are a helpful AI assistant tasked with summarizing conversations.","messages":[{"role":"user","content":"x"}]})";
  EXPECT_EQ(classify(compact, true).initiator, "agent");
  EXPECT_FALSE(classify(compact, true).is_warmup);
  EXPECT_EQ(classify(compact, false, false).initiator, "user");

  const auto subagent = R"({"metadata":{"user_id":"u_agent_1"},"messages":[{"role":"user","content":"x"}]})";
  EXPECT_TRUE(classify(subagent).is_subagent);
  EXPECT_FALSE(classify(subagent, false, false).is_subagent);
}

TEST(CopilotOptimizer, ReshapesTheHistory) {
  Json body = json(R"({"messages":[
      {"role":"assistant","content":[{"type":"tool_use","id":"t1"},{"type":"thinking","thinking":"x"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"note"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"text":"a"},{"text":"b"}]}]}]})");
  // A result that follows a user message has lost its call.
  convert_orphan_tool_results(body);
  merge_tool_results(body);
  strip_assistant_thinking(body);
  EXPECT_EQ(body.at("messages"), json(R"([
      {"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok\nnote"}]},
      {"role":"user","content":[{"type":"text","text":"[Tool result for t1]: a\nb"}]}])"));

  // Runs of result-only user messages become one message; two results and one text: the text goes last.
  Json runs = json(R"({"messages":[{"role":"assistant","content":"a"},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"1"}],"extra":1},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"2"},{"type":"tool_result","tool_use_id":"3"},
                                {"type":"text","text":"t"}]}]})");
  merge_tool_results(runs);
  EXPECT_EQ(runs.at("messages"), json(R"([{"role":"assistant","content":"a"},{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"1"},{"type":"tool_result","tool_use_id":"2"},
      {"type":"tool_result","tool_use_id":"3","content":"t"}]}])"));
}

TEST(CopilotOptimizer, IdsAreStablePerSessionAndContent) {
  const auto a =
      json(R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{}}]}]})");
  const auto b = json(R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
  EXPECT_EQ(deterministic_request_id(a, "s"), deterministic_request_id(b, "s"));
  EXPECT_NE(deterministic_request_id(a, "s"), deterministic_request_id(a, "t"));
  EXPECT_EQ(deterministic_request_id(b, "").size(), 36u);
  EXPECT_EQ(deterministic_request_id(b, ""), deterministic_request_id(b, ""));
  EXPECT_FALSE(interaction_id_from_session(""));
  EXPECT_EQ(interaction_id_from_session("s"), interaction_id_from_session("s"));
  EXPECT_EQ(interaction_id_from_session("s")->at(14), '4');
}

}  // namespace
}  // namespace quilvane::proxy
