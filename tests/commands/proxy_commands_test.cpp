#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "command_fixture.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "platform/files.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

class ProxyCommands : public CommandTest {
 protected:
  ProxyCommands() { manage_app_state(); }
};

// The stored thresholds are what the running breakers use: a time-out the rows cannot hold is refused, not
// stored cut to its low 32 bits.
TEST_F(ProxyCommands, ABreakerTimeOutTheRowsCannotHoldIsRefused) {
  const auto config = [](std::uint64_t seconds) {
    return fmt::format(
        R"({{"config":{{"failureThreshold":4,"successThreshold":2,"timeoutSeconds":{},"errorRateThreshold":0.5,"minRequests":10}}}})",
        seconds);
  };
  EXPECT_EQ(call("update_circuit_breaker_config", config(4294967295)), (Answer{true, "null"}));
  const std::string stored = call("get_circuit_breaker_config").text;
  EXPECT_THAT(stored, testing::HasSubstr(R"("timeoutSeconds":4294967295)"));

  const Answer refused = call("update_circuit_breaker_config", config(4294967297));
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.text, testing::HasSubstr("4294967297"));
  EXPECT_EQ(call("get_circuit_breaker_config").text, stored);
  EXPECT_THAT(call("get_proxy_config_for_app", R"({"appType":"codex"})").text,
              testing::HasSubstr(R"("circuitTimeoutSeconds":4294967295)"));
}

// The thresholds are the same for every tool: a row that cannot take them leaves all of them as they were.
TEST_F(ProxyCommands, BreakerSettingsThatOneRowRefusesChangeNoRow) {
  const std::string stored = call("get_circuit_breaker_config").text;
  int updates = 0;
  set_statement_fault_hook([&](std::string_view statement) {
    return statement.starts_with("UPDATE proxy_config") && ++updates == 2;
  });
  const Answer refused = call(
      "update_circuit_breaker_config",
      R"({"config":{"failureThreshold":9,"successThreshold":3,"timeoutSeconds":77,"errorRateThreshold":0.25,"minRequests":4}})");
  set_statement_fault_hook(nullptr);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.text, testing::HasSubstr("full"));
  for (const char* app : {"claude", "codex", "gemini", "grokbuild"}) {
    EXPECT_THAT(call("get_proxy_config_for_app", fmt::format(R"({{"appType":"{}"}})", app)).text,
                testing::Not(testing::HasSubstr(R"("circuitTimeoutSeconds":77)")))
        << app;
  }
  EXPECT_EQ(call("get_circuit_breaker_config").text, stored);
}

}  // namespace
}  // namespace quilvane::test
