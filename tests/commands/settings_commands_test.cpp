#include <future>

#include <gmock/gmock.h>

#include "base/log.h"
#include "command_call.h"
#include "commands/command_groups.h"
#include "settings/app_directory.h"
#include "settings/settings_store.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// One run of the application in the home: its database and the settings commands over them.
class AppRun {
 public:
  AppRun() : shell_(stdin, stdout), app_{shell_, states_} {
    database_ = must(Database::open(get_app_config_dir()));
    states_.manage(*database_);
  }

  Database& database() { return *database_; }

  Answer call(std::string command, std::string_view args = "{}") {
    return call_command(app_, std::move(command), args);
  }

 private:
  HeadlessShell shell_;
  ManagedStates states_;
  AppHandle app_;
  std::unique_ptr<Database> database_;
};

TEST(SettingsCommands, WhatTheyStoreSurvivesARestart) {
  const TempHome home;
  {
    AppRun run;
    EXPECT_EQ(run.call("get_optimizer_config"),
              (Answer{true, R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":true})"}));
    EXPECT_EQ(run.call("set_optimizer_config", R"({"config":{"enabled":true}})"), (Answer{true, "true"}));
    EXPECT_EQ(run.call("set_rectifier_config", R"({"config":{"enabled":false}})"), (Answer{true, "true"}));
    EXPECT_EQ(run.call("set_rectifier_config", R"({"config":{"enabled":null}})").ok, false);
    EXPECT_EQ(run.call("set_copilot_optimizer_config", R"({"config":{}})"), (Answer{true, "true"}));
    EXPECT_EQ(run.call("set_log_config", R"({"config":{"level":"WARN"}})"), (Answer{true, "true"}));
    EXPECT_EQ(run.call("save_settings", R"({"settings":{"language":"ja","s3Sync":{"bucket":"b","region":"r",)"
                                        R"("accessKeyId":"a","secretAccessKey":"s3-secret"}}})"),
              (Answer{true, "true"}));
  }
  quilvane::log::set_max_level(quilvane::log::Level::Info);

  // A fresh start: new database handle, new settings store.
  const Path settings_file = get_settings_path();
  SettingsStore restarted(settings_file, secret_store());
  EXPECT_EQ(restarted.get_app_settings().s3_sync->secret_access_key, "s3-secret");

  AppRun run;
  EXPECT_EQ(run.call("get_optimizer_config").text,
            R"({"enabled":true,"thinkingOptimizer":true,"cacheInjection":true})");
  EXPECT_EQ(run.call("get_rectifier_config").text,
            R"({"enabled":false,"requestThinkingSignature":true,"requestThinkingBudget":true,)"
            R"("requestMediaFallback":true,"requestMediaHeuristic":true})");
  EXPECT_EQ(
      run.call("get_copilot_optimizer_config").text,
      R"({"enabled":true,"requestClassification":true,"toolResultMerging":true,"compactDetection":true,)"
      R"("deterministicRequestId":true,"subagentDetection":true,"warmupDowngrade":true,)"
      R"("warmupModel":"gpt-5-mini","stripThinking":true})");
  EXPECT_EQ(run.call("get_log_config").text, R"({"enabled":true,"level":"WARN"})");
  const Answer settings = run.call("get_settings");
  EXPECT_THAT(settings.text, testing::HasSubstr(R"("language":"ja")"));
  EXPECT_THAT(settings.text, testing::HasSubstr(R"("secretAccessKey":"")"));
}

TEST(SettingsCommands, AnUnreadableStoredRecordIsReportedUntilASetMendsIt) {
  const TempHome home;
  AppRun run;
  must(set_setting(run.database(), "optimizer_config", "not json"));
  const Answer broken = run.call("get_optimizer_config");
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(broken.text, testing::StartsWith(R"("数据库错误: 解析优化器配置失败: )"));
  EXPECT_EQ(must(get_setting(run.database(), "optimizer_config")), "not json");

  EXPECT_EQ(run.call("set_optimizer_config", R"({"config":{"cacheInjection":false}})"),
            (Answer{true, "true"}));
  EXPECT_EQ(run.call("get_optimizer_config").text,
            R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":false})");
}

TEST(SettingsCommands, AToolsWslShellPreferenceIsReadAsItsRecord) {
  const TempHome home;
  AppRun run;
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"claude":{"wslShell":"bash","wslShellFlag":null},"codex":{},"gemini":{"other":1}})", true},
      {R"({"claude":"bash"})", false},
      {R"({"claude":{"wslShell":5}})", false},
      {R"({"claude":{"wslShellFlag":["-c"]}})", false},
      {R"(["bash"])", false},
  };
  for (const auto& [preference, read] : cases) {
    SCOPED_TRACE(preference);
    const Answer answer =
        run.call("get_tool_versions", fmt::format(R"({{"tools":["none"],"wslShellByTool":{}}})", preference));
    EXPECT_EQ(answer.ok, read) << answer.text;
    if (read) EXPECT_EQ(answer.text, "[]");
  }
}

}  // namespace
}  // namespace quilvane::test
