#include "tools/switch_losses.h"

#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Provider provider(std::string_view settings, bool snippet) {
  Provider found;
  found.settings_config = json(settings);
  if (snippet) found.meta.emplace().common_config_enabled = true;
  return found;
}

// A switch names what it would drop from the tool's live files: a key or a variable of the person's own that
// neither the provider nor the snippet it takes holds. What names the provider, and a file that does not
// read, are no news.
TEST(SwitchLosses, WhatTheLiveFilesHoldThatTheSwitchDrops) {
  const Json claude = json(
      R"({"permissions":{"allow":["Bash"]},"myOwnKey":1,"env":{"ANTHROPIC_BASE_URL":"u","DISABLE_TELEMETRY":"1","API_TIMEOUT_MS":"9"}})");
  EXPECT_THAT(settings_a_switch_drops(AppType::Claude, claude, provider(R"({"env":{}})", false), ""),
              ElementsAre("permissions", "myOwnKey", "env.DISABLE_TELEMETRY"));
  EXPECT_THAT(settings_a_switch_drops(AppType::Claude, claude, provider(R"({"env":{}})", true),
                                      R"({"permissions":{},"myOwnKey":7,"env":{"DISABLE_TELEMETRY":"1"}})"),
              IsEmpty());
  // Gemini CLI's settings are merged into: only its variables can go, and its snippet is variables.
  const Json gemini = json(R"({"config":{"theme":"dark"},"env":{"GEMINI_API_KEY":"k","MY_FLAG":"1"}})");
  EXPECT_THAT(settings_a_switch_drops(AppType::Gemini, gemini, provider(R"({"env":{}})", false), ""),
              ElementsAre("env.MY_FLAG"));
  EXPECT_THAT(
      settings_a_switch_drops(AppType::Gemini, gemini, provider(R"({"env":{}})", true), R"({"MY_FLAG":"1"})"),
      IsEmpty());
  const Json codex = json(
      R"({"config":"model_provider = \"a\"\napproval_policy = \"never\"\n[model_providers.a]\nbase_url = \"u\"\n[profiles.x]\nmodel = \"m\"\n[mcp_servers.s]\ncommand = \"c\"\n"})");
  EXPECT_THAT(settings_a_switch_drops(AppType::Codex, codex,
                                      provider(R"({"config":"model_provider = \"b\"\n"})", false), ""),
              ElementsAre("approval_policy", "profiles"));
  EXPECT_THAT(settings_a_switch_drops(AppType::Codex, codex,
                                      provider(R"({"config":"model_provider = \"b\"\n"})", true),
                                      "approval_policy = \"never\"\n[profiles.x]\nmodel = \"m\"\n"),
              IsEmpty());
  EXPECT_THAT(
      settings_a_switch_drops(AppType::Codex, json(R"({"config":"a = "})"), provider("{}", false), ""),
      IsEmpty());
  EXPECT_THAT(settings_a_switch_drops(AppType::OpenCode, claude, provider("{}", false), ""), IsEmpty());
}

}  // namespace
}  // namespace quilvane::test
