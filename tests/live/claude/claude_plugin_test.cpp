#include "live/claude/claude_plugin.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

using testing::HasSubstr;

class ClaudePlugin : public ::testing::Test {
 protected:
  ClaudePlugin() {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  ~ClaudePlugin() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }

  TempHome home_;
  std::optional<std::string> saved_home_;
};

TEST_F(ClaudePlugin, WritesAndClearsThePlaceholder) {
  const Path path = home_ / ".claude/config.json";
  EXPECT_EQ(must(get_claude_plugin_status(no_plan)), (ConfigStatus{false, path.string()}));
  EXPECT_EQ(must(read_claude_plugin_config(no_plan)), std::nullopt);
  EXPECT_FALSE(must(is_claude_plugin_applied(no_plan)));
  EXPECT_FALSE(must(apply_claude_plugin_config(no_plan, true)));
  EXPECT_FALSE(home_.has(".claude"));

  EXPECT_TRUE(must(apply_claude_plugin_config(no_plan, false)));
  EXPECT_EQ(home_.read(".claude/config.json"), "{\n  \"primaryApiKey\": \"any\"\n}\n");
  EXPECT_TRUE(must(is_claude_plugin_applied(no_plan)));
  EXPECT_FALSE(must(apply_claude_plugin_config(no_plan, false)));

  // Other keys stay in their places; the value is replaced in place.
  home_.write(".claude/config.json", R"({"a": 1, "primaryApiKey": "sk-real", "b": {"c": true}})");
  EXPECT_FALSE(must(is_claude_plugin_applied(no_plan)));
  EXPECT_TRUE(must(apply_claude_plugin_config(no_plan, false)));
  EXPECT_EQ(home_.read(".claude/config.json"),
            "{\n  \"a\": 1,\n  \"primaryApiKey\": \"any\",\n  \"b\": {\n    \"c\": true\n  }\n}\n");
  EXPECT_TRUE(must(apply_claude_plugin_config(no_plan, true)));
  EXPECT_EQ(must(parse_json(home_.read(".claude/config.json"))), json(R"({"a": 1, "b": {"c": true}})"));

  for (const char* other : {R"({"primaryApiKey": "ANY"})", R"({"primaryApiKey": true})"}) {
    home_.write(".claude/config.json", other);
    EXPECT_FALSE(must(is_claude_plugin_applied(no_plan))) << other;
  }
}

TEST_F(ClaudePlugin, AFileThatIsNotAJsonObjectIsKeptByteForByte) {
  for (const std::string text : {"{ not json,", "[1, 2]", "caf\xe9"}) {
    SCOPED_TRACE(text);
    home_.write(".claude/config.json", text);
    const bool utf8 = text.find('\xe9') == std::string::npos;
    if (utf8) {
      EXPECT_FALSE(must(is_claude_plugin_applied(no_plan)));
      EXPECT_FALSE(must(apply_claude_plugin_config(no_plan, true)));
      EXPECT_THAT(error_of(apply_claude_plugin_config(no_plan, false)),
                  HasSubstr(text[0] == '[' ? "根必须是对象" : "config.json"));
    } else {
      EXPECT_THAT(error_of(is_claude_plugin_applied(no_plan)), HasSubstr("config.json"));
      EXPECT_THAT(error_of(apply_claude_plugin_config(no_plan, false)), HasSubstr("config.json"));
      EXPECT_TRUE(must(get_claude_plugin_status(no_plan)).exists);
    }
    EXPECT_EQ(home_.read(".claude/config.json"), text);
  }
}

TEST_F(ClaudePlugin, OnboardingFlag) {
  EXPECT_FALSE(must(clear_claude_onboarding_completed(no_plan)));
  EXPECT_TRUE(must(set_claude_onboarding_completed(no_plan)));
  EXPECT_EQ(home_.read(".claude.json"), "{\n  \"hasCompletedOnboarding\": true\n}");
  EXPECT_FALSE(must(set_claude_onboarding_completed(no_plan)));

  home_.write(".claude.json", R"({"a": 1, "hasCompletedOnboarding": false, "b": 2, "c": 3})");
  EXPECT_TRUE(must(set_claude_onboarding_completed(no_plan)));
  EXPECT_EQ(must(parse_json(home_.read(".claude.json"))).at("hasCompletedOnboarding"), Json(true));
  EXPECT_TRUE(must(clear_claude_onboarding_completed(no_plan)));
  EXPECT_EQ(home_.read(".claude.json"), "{\n  \"a\": 1,\n  \"c\": 3,\n  \"b\": 2\n}");

  for (const char* text : {"[true]", "not json"}) {
    home_.write(".claude.json", text);
    const std::string expected = text[0] == '[' ? "~/.claude.json 根必须是对象" : ".claude.json";
    EXPECT_THAT(error_of(set_claude_onboarding_completed(no_plan)), HasSubstr(expected));
    EXPECT_THAT(error_of(clear_claude_onboarding_completed(no_plan)), HasSubstr(expected));
    EXPECT_EQ(home_.read(".claude.json"), text);
  }
}

}  // namespace
}  // namespace quilvane::test
