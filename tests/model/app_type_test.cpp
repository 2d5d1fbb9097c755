/*
 * Checks the two ways a tool's id is read: a lenient one for typed text, which trims, ignores case
 * and knows short names, and a strict one for values inside records. Both end in the same ids, and
 * the writer gives just one spelling for each.
 */
#include "model/app_type.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(AppType, ParsesWhatAPersonTypes) {
  // Trimming covers Unicode spaces too: the ideographic space before `pi` and the no-break space
  // after it are removed.
  const std::pair<const char*, AppType> cases[] = {
      {" Claude-Desktop ", AppType::ClaudeDesktop},
      {"GROK", AppType::GrokBuild},
      {"ClaudeDesktop", AppType::ClaudeDesktop},
      {"codex\t", AppType::Codex},
      {"claude_desktop", AppType::ClaudeDesktop},
      {"grok-build", AppType::GrokBuild},
      {"grok_build", AppType::GrokBuild},
      {"\u3000pi\u00a0", AppType::Pi},
      {"OpenClaw", AppType::OpenClaw},
      {"HERMES", AppType::Hermes},
  };
  for (const auto& [text, app] : cases) EXPECT_EQ(must(parse_app_type(text)), app) << text;
  EXPECT_EQ(app_id(must(parse_app_type("grok"))), "grokbuild");
  // The joined text fixes the order of the table as well as the ids.
  EXPECT_EQ(fmt::format("{}", fmt::join(kAllApps, ",")),
            "claude,claude-desktop,codex,gemini,grokbuild,opencode,openclaw,hermes,pi");
}

TEST(AppType, RefusesAnythingElseQuotingItTrimmedAndLowerCased) {
  // A hyphen or underscore may join the two words, but a space between them may not.
  for (const char* text : {"claude desktop", "grok build", "open-code", "claudeDesktop!"}) {
    EXPECT_FALSE(parse_app_type(text)) << text;
  }
  const AppError error = parse_app_type("  Foo ").error();
  EXPECT_EQ(error.key(), "unsupported_app");
  EXPECT_EQ(
      error.text(),
      "不支持的应用标识: 'foo'。可选值: claude, claude-desktop, codex, gemini, grokbuild, opencode, "
      "openclaw, "
      "hermes, pi。 (Unsupported app id: 'foo'. Allowed: claude, claude-desktop, codex, gemini, grokbuild, "
      "opencode, openclaw, hermes, pi.)");
  EXPECT_THAT(parse_app_type(" \t").error().text(), testing::StartsWith("不支持的应用标识: ''。"));
  // Lower-casing reaches beyond ASCII, so `É` is quoted as `é`.
  EXPECT_THAT(parse_app_type("ÉCLAIR").error().text(), testing::HasSubstr("'éclair'"));
}

TEST(AppType, InsideARecordOnlyExactIdsCount) {
  EXPECT_EQ(must(from_json<AppType>(Json("claudeDesktop"))), AppType::ClaudeDesktop);
  EXPECT_EQ(must(from_json<AppType>(Json("claude_desktop"))), AppType::ClaudeDesktop);
  // The short name `grok` works only for typed text; a record must say `grokbuild`.
  EXPECT_THAT(error_of(from_json<AppType>(Json("grok"))),
              testing::StartsWith("unknown variant `grok`, expected one of `claude`, `claude-desktop`"));
  EXPECT_FALSE(from_json<AppType>(Json("Claude")));
  EXPECT_EQ(write_json(to_json(AppType::ClaudeDesktop)), R"("claude-desktop")");
}

}  // namespace
}  // namespace quilvane::test
