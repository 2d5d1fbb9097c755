/*
 * Checks the JSON form of three records of per-tool flags by reading text into a record and
 * writing it out again. Comparing the exact text fixes key order, defaults and which keys are
 * known, all of which stored data depends on. Refused input goes through a second helper that
 * gives the error as text.
 */
#include "model/app_flags.h"

#include "model/mcp_server.h"
#include "model/skill.h"
#include "settings/local_records.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

/// Reads the text as `T` and writes it back compactly.
template <class T>
std::string round_trip(std::string_view text) {
  return write_json(to_json(must(from_json_text<T>(text))));
}

template <class T>
std::string refusal(std::string_view text) {
  // Input that is accepted gives the marker `<read>` instead of an error, so a check for some
  // error text fails on it too.
  const auto read = from_json_text<T>(text);
  return read ? "<read>" : read.error();
}

// The flags are mixed on purpose: with all of them alike, two keys exchanged in reading would go
// unnoticed.
constexpr std::string_view kAllMcp =
    R"({"claude":true,"codex":false,"gemini":true,"grokbuild":false,"opencode":false,"hermes":true})";
constexpr std::string_view kAllSkills =
    R"({"claude":false,"codex":true,"gemini":false,"grokbuild":true,"opencode":false,"hermes":false,"pi":true})";
constexpr std::string_view kAllVisible =
    R"({"claude":true,"claude-desktop":false,"codex":true,"gemini":true,"grokbuild":false,"opencode":true,)"
    R"("openclaw":true,"hermes":true,"pi":false})";

// The stored and sent forms of the per-tool flags: each key in table order, every key written, missing keys
// taking the record's defaults and keys of other tools passed over.
TEST(AppFlags, ReadAndWriteTodaysStoredForms) {
  // Holding the round trip as a function pointer lets one table cover all three record types.
  struct Case {
    std::string (*trip)(std::string_view);
    std::string_view input;
    std::string_view written;
  };
  const Case cases[] = {
      {round_trip<McpApps>, kAllMcp, kAllMcp},
      {round_trip<McpApps>, R"({"codex":true,"openclaw":true,"pi":true,"claude-desktop":true})",
       R"({"claude":false,"codex":true,"gemini":false,"grokbuild":false,"opencode":false,"hermes":false})"},
      {round_trip<McpApps>, "[true,true]",
       R"({"claude":true,"codex":true,"gemini":false,"grokbuild":false,"opencode":false,"hermes":false})"},
      {round_trip<SkillApps>, kAllSkills, kAllSkills},
      {round_trip<SkillApps>, "{}",
       R"({"claude":false,"codex":false,"gemini":false,"grokbuild":false,"opencode":false,"hermes":false,)"
       R"("pi":false})"},
      {round_trip<VisibleApps>, kAllVisible, kAllVisible},
      {round_trip<VisibleApps>, "{}",
       R"({"claude":true,"claude-desktop":true,"codex":true,"gemini":true,"grokbuild":true,"opencode":true,)"
       R"("openclaw":true,"hermes":false,"pi":true})"},
      {round_trip<VisibleApps>, R"({"claudeDesktop":false,"hermes":true})",
       R"({"claude":true,"claude-desktop":false,"codex":true,"gemini":true,"grokbuild":true,"opencode":true,)"
       R"("openclaw":true,"hermes":true,"pi":true})"},
  };
  // The defaults differ by record: from `{}` the first two kinds come back all false, while
  // `VisibleApps` comes back true except for `hermes`. An array fills the flags by position, so
  // `[true,true]` sets `claude` and `codex`.
  for (const Case& each : cases) EXPECT_EQ(each.trip(each.input), each.written) << each.input;
}

TEST(AppFlags, RefuseWhatTheRecordsRefused) {
  EXPECT_THAT(refusal<McpApps>(R"({"claude":1})"), testing::HasSubstr("expected a boolean"));
  // A missing key takes its default, but a null is not treated as missing.
  EXPECT_THAT(refusal<McpApps>(R"({"claude":null})"), testing::HasSubstr("expected a boolean"));
  EXPECT_THAT(refusal<SkillApps>(R"({"pi":true,"pi":false})"), testing::HasSubstr("duplicate field `pi`"));
  // The two spellings name the same field, so giving both is a duplicate even though the keys
  // differ as text.
  EXPECT_THAT(refusal<VisibleApps>(R"({"claude-desktop":true,"claude_desktop":false})"),
              testing::HasSubstr("duplicate field `claude-desktop`"));
  EXPECT_THAT(refusal<McpApps>(R"("claude")"), testing::HasSubstr("struct McpApps"));
  // A short array is accepted, but seven values are one more than the six flags of `McpApps`.
  EXPECT_NE(refusal<McpApps>("[true,true,true,true,true,true,true]"), "<read>");
}

// A tool without a key has no flag: setting it changes nothing, so nothing is held that is never stored.
TEST(AppFlags, AToolWithoutAKeyStaysOff) {
  McpApps apps{AppType::Pi, AppType::Codex};
  apps.set(AppType::OpenClaw);
  // Both `Pi` in the list and the later `OpenClaw` were ignored, so only Codex remains.
  EXPECT_EQ(apps, McpApps{AppType::Codex});
  EXPECT_FALSE(McpApps::holds(AppType::ClaudeDesktop));
  EXPECT_TRUE(SkillApps::holds(AppType::Pi));
  EXPECT_TRUE((McpApps{AppType::Claude} | McpApps{AppType::Hermes}).get(AppType::Hermes));
  EXPECT_FALSE(McpApps().any());
}

}  // namespace
}  // namespace quilvane::test
