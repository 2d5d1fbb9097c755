/*
 * Checks how a Codex chat request is adapted to its provider: which reasoning profile applies,
 * which model name is sent and whether a prompt cache key is added. The provider facts are read
 * and the request body is passed along, and the model lookup and cache key functions may write to
 * that body. The tests therefore compare the body as well as the returned value.
 */
#include "convert/codex_request_shaping.h"

#include <gtest/gtest.h>

#include "support/expect.h"

namespace quilvane::test {
namespace {

// The last two facts start unset, and tests that need a configured profile or a cache routing
// assign it afterwards.
CodexProviderFacts provider(std::string name, std::string_view settings) {
  return CodexProviderFacts{std::move(name), json(settings), std::nullopt, std::nullopt};
}

TEST(CodexRequestShaping, ReasoningProfileRows) {
  // An empty string in the expected fields stands for a value that is not set, matching
  // value_or("") in the checks.
  struct Case {
    std::string name, settings, model;
    std::string thinking_param, effort_mode;
  };
  // The rows match by provider name, by base URL or by model. In the second, the OpenRouter
  // address wins over the DeepSeek model name: thinking is none and the effort mode is openrouter.
  const std::vector<Case> cases = {
      {"My DeepSeek", "{}", "x", "thinking", "deepseek"},
      {"p", R"({"base_url":"https://openrouter.ai/api"})", "deepseek-r1", "none", "openrouter"},
      {"p", "{}", "step-3.5-flash-2603", "none", "low_high"},
      {"p",
       R"({"config":"model_provider = \"k\"\n[model_providers.k]\nbase_url = \"https://api.moonshot.cn/v1\"\n"})",
       "m", "thinking", ""},
      {"openrouter-free", "{}", "x", "none", "openrouter"},
  };
  for (const Case& c : cases) {
    auto chosen = codex_chat_reasoning_profile(provider(c.name, c.settings),
                                               json(fmt::format(R"({{"model":"{}"}})", c.model)));
    ASSERT_TRUE(chosen) << c.name << c.model;
    EXPECT_EQ(chosen->thinking_param.value_or(""), c.thinking_param) << c.name << c.model;
    EXPECT_EQ(chosen->effort_value_mode.value_or(""), c.effort_mode) << c.name << c.model;
  }
  // A model name never selects the rows that look at name and base URL only.
  auto plain = codex_chat_reasoning_profile(provider("p", "{}"), json(R"({"model":"openrouter-x"})"));
  EXPECT_FALSE(plain);
  CodexProviderFacts configured = provider("p", "{}");
  configured.configured_reasoning = ChatReasoningProfile{{.supports_effort = true}};
  // Only supports_effort was configured, yet supports_thinking comes back true, since the one
  // implies the other.
  EXPECT_EQ(codex_chat_reasoning_profile(configured, json("{}"))->supports_thinking, true);
}

TEST(CodexRequestShaping, ZenLevelsModelAndCacheKey) {
  // The model is looked up without regard to case, so "big" finds "Big", and the number 3 is
  // dropped from its levels because it is not a string.
  CodexProviderFacts zen = provider("p", R"({"base_url":"https://opencode.ai/zen","model":"cfg",
      "modelCatalog":{"models":[{"model":"Big","reasoningLevels":["low","high",3]},{"model":"small"}]}})");
  auto chosen = codex_chat_reasoning_profile(zen, json(R"({"model":"big"})"));
  ASSERT_TRUE(chosen && chosen->catalog_reasoning_levels);
  EXPECT_EQ(*chosen->catalog_reasoning_levels, (std::vector<std::string>{"low", "high"}));

  // A listed model is found after trimming, but the body keeps its own spelling.
  Json listed = json(R"({"model":" small "})");
  EXPECT_EQ(codex_model_catalog_lookup(zen, listed).value_or(""), "small");
  EXPECT_EQ(listed, json(R"({"model":" small "})"));
  // A model missing from the catalog is replaced by the configured one, both in the result and in
  // the body.
  Json unlisted = json(R"({"model":"other"})");
  EXPECT_EQ(codex_model_catalog_lookup(zen, unlisted).value_or(""), "cfg");
  EXPECT_EQ(unlisted, json(R"({"model":"cfg"})"));

  CodexProviderFacts openai = provider("p", R"({"base_url":"https://api.openai.com/v1"})");
  Json body = json("{}");
  // An absent and a blank candidate both count as no key, so nothing is written.
  EXPECT_FALSE(codex_prompt_cache_key_mode(openai, body, std::nullopt, " "));
  // The blank first candidate is passed over, and the second is trimmed before it goes into the
  // body.
  EXPECT_TRUE(codex_prompt_cache_key_mode(openai, body, " ", " session-1 "));
  EXPECT_EQ(body, json(R"({"prompt_cache_key":"session-1"})"));
  openai.prompt_cache_routing = "Enabled";  // not "enabled": still decided by the host
  CodexProviderFacts other = provider("p", R"({"base_url":"https://example.org"})");
  other.prompt_cache_routing = "Enabled";
  // Only the exact spelling "enabled" would switch routing on, so this host gets none although a
  // key is offered.
  EXPECT_FALSE(codex_prompt_cache_key_mode(other, body, "k", std::nullopt));
}

}  // namespace
}  // namespace quilvane::test
