/*
 * Runs the thinking optimizer and the cache injector on small request bodies and checks the JSON
 * they leave behind. Both edit the body in place under an `OptimizerConfig`, so each test parses a
 * fresh body, makes the call and then compares. The thinking cases compare whole bodies, which
 * also catches stray edits; the cache test looks mostly at single blocks.
 */
#include <gmock/gmock.h>

#include "proxy/optimizers/bedrock_optimizers.h"
#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using test::json;

TEST(ThinkingOptimizer, EachModelFamilyGetsItsThinking) {
  const OptimizerConfig on{true, true, true};
  struct Case {
    const char* body;
    const char* expected;
  };
  // In order: a haiku model is left alone whatever its letter case; `opus_4.6` has its enabled
  // thinking turned adaptive; `claude-3-7` gets a budget one below `max_tokens` (32000 gives
  // 31999), or 16383 when the body has none. A budget already enabled stays, even 50000 against
  // 8000. A beta that is a plain string gives way to a list, and one already listed is not added
  // twice.
  const std::vector<Case> cases = {
      {R"({"model":"Claude-HAIKU-4"})", R"({"model":"Claude-HAIKU-4"})"},
      {R"({"model":"claude-opus_4.6","thinking":{"type":"enabled"}})",
       R"({"model":"claude-opus_4.6","thinking":{"type":"adaptive"},"output_config":{"effort":"max"},
           "anthropic_beta":["context-1m-2025-08-07"]})"},
      {R"({"model":"claude-3-7","max_tokens":32000})",
       R"({"model":"claude-3-7","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":31999},
           "anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {R"({"model":"claude-3-7","max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":50000},
           "anthropic_beta":"x"})",
       R"({"model":"claude-3-7","max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":50000},
           "anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {R"({"model":"claude-3-7","anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       R"({"model":"claude-3-7","anthropic_beta":["interleaved-thinking-2025-05-14"],
           "thinking":{"type":"enabled","budget_tokens":16383}})"},
  };
  for (const auto& c : cases) {
    Json body = json(c.body);
    optimize_thinking(body, on);
    // The cases have no names, so the input body identifies the one that failed.
    EXPECT_EQ(body, json(c.expected)) << c.body;
  }
}

TEST(CacheInjector, MarksToolsSystemAndTheLatestTurnsWithinFourBreakpoints) {
  const OptimizerConfig on{true, true, true};
  Json body = json(R"({"tools":[{"name":"a"},{"name":"b"}],"system":"be brief","messages":[
      {"role":"user","content":[{"type":"text","text":"1"}]},
      {"role":"assistant","content":[{"type":"text","text":"2"}]},
      {"role":"user","content":[{"type":"text","text":"3"}]},
      {"role":"assistant","content":[{"type":"text","text":"4"},{"type":"thinking","thinking":"t"}]},
      {"role":"user","content":"5"}]})");
  inject_cache_breakpoints(body, on);
  const Json mark = json(R"({"type":"ephemeral"})");
  // Only the last tool is checked, since one mark there covers the tools before it.
  EXPECT_EQ(body.at("tools").at(1).at("cache_control"), mark);
  // A system prompt given as a string has to become a block list, because a bare string cannot
  // carry `cache_control`.
  EXPECT_EQ(body.at("system"),
            json(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
  // The last message is plain text, so the one before it takes the latest mark, past its thinking block.
  EXPECT_EQ(body.at("messages").at(3).at("content").at(0).at("cache_control"), mark);
  // This is the fourth mark: one on the tools, one on the system prompt and two on messages.
  EXPECT_EQ(body.at("messages").at(2).at("content").at(0).at("cache_control"), mark);

  Json full = body;
  inject_cache_breakpoints(full, on);
  EXPECT_EQ(full, body) << "four breakpoints are the limit";

  // Three marks are present already, leaving room for one, and the tools take it ahead of the
  // messages. The empty `cache_control` on the last text block stays as it was.
  Json three = json(R"({"tools":[{"name":"a"}],"system":[{"type":"text","text":"s","cache_control":{}}],
      "messages":[{"role":"user","content":[{"type":"text","text":"1","cache_control":{}},
                  {"type":"text","text":"2","cache_control":{}}]}]})");
  inject_cache_breakpoints(three, on);
  EXPECT_EQ(three.at("tools").at(0).at("cache_control"), mark);
  EXPECT_EQ(three.at("messages").at(0).at("content").at(1).at("cache_control"), json("{}"));
}

}  // namespace
}  // namespace quilvane::proxy
