/*
 * Checks the commands that restore Codex history and report whether a backup exists, with a
 * temporary home in place of the user's. Files and settings are changed between calls, and each
 * call has to reflect the state at that moment.
 */
#include <future>

#include <gmock/gmock.h>

#include "command_call.h"
#include "commands/command_groups.h"
#include "platform/thread_files.h"
#include "settings/settings_store.h"
#include "shell/headless/headless_shell.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// Calls a command that needs nothing injected but the application handle.
std::pair<bool, std::string> call(std::string command) {
  HeadlessShell shell(stdin, stdout);
  // Left empty on purpose of the helper: a command that looks up a managed state cannot be called
  // through it.
  ManagedStates states;
  AppHandle app{shell, states};
  const Answer answer = call_command(app, std::move(command));
  return {answer.ok, answer.text};
}

TEST(CodexCommands, RestoreAnswersItsReportAndWhetherABackupExists) {
  const TempHome home;
  EXPECT_EQ(call("has_codex_unify_history_backup"), std::pair(true, std::string("false")));
  EXPECT_EQ(
      call("restore_codex_unified_history"),
      std::pair(true,
                std::string(
                    R"({"restoredJsonlFiles":0,"restoredStateRows":0,"skippedReason":"no_backup_ledger"})")));
  // The setting goes through the shared settings store, where the command called next finds it.
  must(with_thread_files([&](Files& files) {
    return settings_store().mutate_settings(files, [](AppSettings& settings) -> Result<> {
      settings.unify_codex_session_history = true;
      return {};
    });
  }));
  // The setting is now on, so the reason changes from the missing ledger to the setting, although
  // there is still no backup.
  EXPECT_EQ(call("restore_codex_unified_history").second,
            R"({"restoredJsonlFiles":0,"restoredStateRows":0,"skippedReason":"unify_toggle_on"})");
  // A dated directory with a meta.json holding an empty object is enough to count as a backup.
  home.write(".quilvane/backups/codex-official-history-unify-v1/20250102_103000/meta.json", "{}");
  EXPECT_EQ(call("has_codex_unify_history_backup").second, "true");
}

}  // namespace
}  // namespace quilvane::test
