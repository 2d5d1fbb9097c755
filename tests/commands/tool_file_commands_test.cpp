#include <future>

#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "base/app_switch_locks.h"
#include "command_fixture.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "platform/thread_files.h"
#include "settings/app_directory.h"
#include "settings/settings_store.h"
#include "shell/headless/headless_shell.h"
#include "store/provider_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

class ToolFileCommands : public CommandTest {
 protected:
  ToolFileCommands() {
    manage_app_state();
    states_.manage(locks_);
  }

  AppSwitchLocks locks_;
};

TEST_F(ToolFileCommands, OpenClawSectionsRoundTrip) {
  EXPECT_EQ(call("get_openclaw_env"), (Answer{true, "{}"}));
  EXPECT_EQ(call("get_openclaw_default_model"), (Answer{true, "null"}));
  EXPECT_EQ(
      call("set_openclaw_tools", R"({"tools":{"profile":"odd"}})").text,
      R"({"warnings":[{"kind":"setting_value_unsupported","params":{"setting":"tools.profile","value":"odd"},)"
      R"("detail":"tools.profile uses unsupported value 'odd'."}]})");
  EXPECT_EQ(call("get_openclaw_tools"), (Answer{true, R"({"profile":"odd"})"}));
  EXPECT_EQ(call("set_openclaw_default_model", R"({"model":{"fallbacks":[]}})").ok, false);
  EXPECT_EQ(call("get_openclaw_live_provider", R"({"providerId":"x"})"), (Answer{true, "null"}));
  home_.write(".openclaw/openclaw.json", "{ tools: 'all' }");
  EXPECT_THAT(call("get_openclaw_tools").text,
              testing::StartsWith(R"("配置错误: Failed to parse tools config: )"));
  EXPECT_EQ(call("scan_openclaw_config_health"), (Answer{true, "[]"}));
}

TEST_F(ToolFileCommands, OmoCommandsClearFlagsThenDisable) {
  EXPECT_EQ(call("get_current_omo_provider_id"), (Answer{true, R"("")"}));
  EXPECT_EQ(call("read_omo_local_file"), (Answer{false, R"("OMO 配置文件不存在")"}));
  for (const auto& [id, category] :
       {std::pair{"a", "omo"}, std::pair{"b", "omo"}, std::pair{"s", "omo-slim"}}) {
    must(
        save_provider(*database_, AppType::OpenCode,
                      Provider{.id = id, .name = id, .settings_config = JsonObject{}, .category = category}));
  }
  must(set_current_omo_provider(*database_, AppType::OpenCode, "a", "omo"));
  EXPECT_EQ(call("get_current_omo_provider_id"), (Answer{true, R"("a")"}));
  home_.write(".config/opencode/oh-my-openagent.json", "{}");
  EXPECT_EQ(call("disable_current_omo"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_current_omo_provider_id"), (Answer{true, R"("")"}));
  EXPECT_FALSE(home_.has(".config/opencode/oh-my-openagent.json"));
  EXPECT_EQ(call("disable_current_omo_slim"), (Answer{true, "null"}));
}

// The window words a refused snippet in its own language, whatever the stored one: the core tells its kind.
TEST_F(ToolFileCommands, SnippetChecksAreToldAsTheirKindAndStoreOnlyWhatPasses) {
  struct Case {
    const char* language;
    const char* app_type;
    const char* snippet;
    const char* answer;
    const char* kind = "";
  };
  const Case cases[] = {
      {"en", "codex", "a = ", R"("Invalid TOML format: )", "snippet_invalid"},
      {"ja", "codex", "a = ", R"("Invalid TOML format: )", "snippet_invalid"},
      {"zh", "codex", "a = ", R"("Invalid TOML format: )", "snippet_invalid"},
      {"en", "gemini", "{", R"("Invalid JSON format: )", "snippet_invalid"},
      {nullptr, "omo-slim", "{", R"("Invalid JSON format: )", "snippet_invalid"},
      // Merged key by key into the tool's settings: an array or a number would take the place of the whole
      // file.
      {"zh", "claude", "[1]", R"("Invalid JSON format: expected an object")", "snippet_invalid"},
      {"en", "omo", "[1]", R"({"warnings":[]})"},
      {"en", "Claude", "{", R"({"warnings":[]})"},
      {"en", "codex", " a = 1 ", R"({"warnings":[]})"},
  };
  for (const Case& row : cases) {
    AppSettings settings = settings_store().get_app_settings();
    settings.language = row.language ? std::optional<std::string>(row.language) : std::nullopt;
    must(with_thread_files([&](Files& files) { return settings_store().update_settings(files, settings); }));
    const std::string args = write_json(JsonObject{{"appType", row.app_type}, {"snippet", row.snippet}});
    const Answer answer = call("set_common_config_snippet", args);
    EXPECT_THAT(answer.text, testing::StartsWith(row.answer)) << row.app_type << " " << row.snippet;
    EXPECT_EQ(answer.kind, row.kind) << row.app_type << " " << row.snippet;
    const std::string stored =
        call("get_common_config_snippet", write_json(JsonObject{{"appType", row.app_type}})).text;
    EXPECT_EQ(stored, answer.ok ? write_json(Json(row.snippet)) : "null")
        << row.app_type << " " << row.snippet;
  }
}

TEST_F(ToolFileCommands, PiStateReadsUnderTheSwitchLock) {
  home_.write(".pi/agent/models.json", R"({"providers":{"a":{},"b":{}}})");
  home_.write(".pi/agent/settings.json", R"({"defaultProvider":3})");
  EXPECT_EQ(call("get_pi_current_state"),
            (Answer{true, R"({"enabledProviderIds":["a","b"],"defaultProviderId":null})"}));
  home_.write(".pi/agent/settings.json", R"({"defaultProvider":"b"})");
  EXPECT_EQ(call("get_pi_current_state"),
            (Answer{true, R"({"enabledProviderIds":["a","b"],"defaultProviderId":"b"})"}));
  home_.write(".pi/agent/models.json", "[");
  EXPECT_FALSE(call("get_pi_current_state").ok);
}

}  // namespace
}  // namespace quilvane::test
