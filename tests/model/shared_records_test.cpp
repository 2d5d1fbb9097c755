#include "model/mcp_server.h"
#include "model/opencode_provider.h"
#include "model/prompt.h"
#include "model/proxy_config.h"
#include "model/skill.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

template <class T>
std::string rewritten(std::string_view text) {
  return write_json(to_json(must(from_json_text<T>(text))));
}

TEST(SharedRecords, DefaultsAndOmissions) {
  EXPECT_EQ(rewritten<OptimizerConfig>("{}"),
            R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":true})");
  EXPECT_EQ(rewritten<RectifierConfig>("[false,false]"),
            R"({"enabled":false,"requestThinkingSignature":false,"requestThinkingBudget":true,)"
            R"("requestMediaFallback":true,"requestMediaHeuristic":true})");
  EXPECT_EQ(
      must(
          from_json_text<ProxyConfig>(
              R"({"listen_address":"a","listen_port":1,"max_retries":2,"request_timeout":3,"enable_logging":false})"))
          .streaming_idle_timeout,
      120u);
  EXPECT_EQ(rewritten<Prompt>(R"({"id":"a","name":"b","content":"c","description":null})"),
            R"({"id":"a","name":"b","content":"c","enabled":false})");
  EXPECT_EQ(
      rewritten<InstalledSkill>(R"({"id":"a","name":"b","directory":"d","apps":{},"installedAt":5})"),
      R"({"id":"a","name":"b","directory":"d","apps":{"claude":false,"codex":false,"gemini":false,)"
      R"("grokbuild":false,"opencode":false,"hermes":false,"pi":false},"installedAt":5,"updatedAt":0})");
  EXPECT_EQ(
      rewritten<McpServer>(R"({"id":"a","name":"b","server":{"type":"stdio"},"apps":{"hermes":true}})"),
      R"({"id":"a","name":"b","server":{"type":"stdio"},"apps":{"claude":false,"codex":false,"gemini":false,)"
      R"("grokbuild":false,"opencode":false,"hermes":true}})");
  EXPECT_EQ(rewritten<OpenCodeProviderOptions>(R"({"timeout":5,"baseURL":"u","deep":{"x":[1]}})"),
            R"({"baseURL":"u","timeout":5,"deep":{"x":[1]}})");
  EXPECT_EQ(rewritten<OpenCodeModel>(R"({"name":"m","limit":{"output":4}})"),
            R"({"name":"m","limit":{"output":4}})");
}

TEST(SharedRecords, Refusals) {
  EXPECT_EQ(error_of(from_json<OptimizerConfig>(json(R"({"enabled":null})"))),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(from_json<ProxyConfig>(json(R"({"listen_address":"a"})"))),
            "missing field `listen_port`");
  EXPECT_EQ(error_of(from_json<AppProxyConfig>(json(R"({"app_type":"claude"})"))), "missing field `appType`");
  EXPECT_EQ(error_of(from_json<SkillRepo>(json(R"({"owner":"o","name":"n","branch":"b"})"))),
            "missing field `enabled`");
  EXPECT_EQ(error_of(from_json<OpenCodeModel>(json("{}"))), "missing field `name`");
  EXPECT_EQ(error_of(from_json<InstalledSkill>(json(R"(["a","b",null,"d",null,null,null,null,{}])"))),
            "invalid length 9, expected struct InstalledSkill with 12 elements");
}

}  // namespace
}  // namespace quilvane::test
