#include <future>

#include <gmock/gmock.h>

#include "commands/command_groups.h"
#include "settings/settings_store.h"
#include "shell/headless/headless_shell.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// Calls a command that needs nothing injected but the application handle.
std::pair<bool, std::string> call(std::string command) {
  HeadlessShell shell(stdin, stdout);
  ManagedStates states;
  AppHandle app{shell, states};
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = promise->get_future();
  IpcInvocation invocation{.command = std::move(command), .args = json("{}")};
  invocation.responder =
      IpcResponder([promise](bool ok, std::string text) { promise->set_value({ok, text}); });
  if (!command_table().dispatch(invocation, app)) return {false, "<no such command>"};
  return answered.get();
}

TEST(CodexCommands, RestoreAnswersItsReportAndWhetherABackupExists) {
  const TempHome home;
  EXPECT_EQ(call("has_codex_unify_history_backup"), std::pair(true, std::string("false")));
  EXPECT_EQ(
      call("restore_codex_unified_history"),
      std::pair(true,
                std::string(
                    R"({"restoredJsonlFiles":0,"restoredStateRows":0,"skippedReason":"no_backup_ledger"})")));
  must(settings_store().mutate_settings([](AppSettings& settings) -> Result<> {
    settings.unify_codex_session_history = true;
    return {};
  }));
  EXPECT_EQ(call("restore_codex_unified_history").second,
            R"({"restoredJsonlFiles":0,"restoredStateRows":0,"skippedReason":"unify_toggle_on"})");
  home.write(".quilvane/backups/codex-official-history-unify-v1/20250102_103000/meta.json", "{}");
  EXPECT_EQ(call("has_codex_unify_history_backup").second, "true");
}

}  // namespace
}  // namespace quilvane::test
