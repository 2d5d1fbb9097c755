// The start-up dialogs carry what SQLite or a damaged file said, which may be any bytes: the window takes
// only UTF-8.
#include "app/startup_dialogs.h"

#include <gmock/gmock.h>

#include "base/text.h"

namespace quilvane::test {
namespace {

/// Records each dialog and answers Exit; nothing else is asked of it here.
class DialogShell final : public Shell {
 public:
  std::vector<std::pair<std::string, std::string>> asked;

  Choice ask_retry_or_exit(std::string_view title, std::string_view message) override {
    asked.emplace_back(title, message);
    return Choice::Exit;
  }
  int run(ShellHooks) override { return 0; }
  void exit(int) override {}
  void post_main(Job job) override { job(); }
  bool on_main_thread() const override { return true; }
  void emit(std::string_view, const Json&) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  void set_skip_taskbar(bool) override {}
  void destroy_main_window() override {}
  void create_main_window() override {}
  bool main_window_exists() const override { return true; }
  void set_tray_menu(TrayMenu) override {}
  bool has_tray() const override { return false; }
  void remove_tray_icon() override {}
  void release_single_instance() override {}
  Result<> open_url(std::string_view) override { return {}; }
  Result<> open_folder(const std::filesystem::path&) override { return {}; }
  void pick_folder(std::optional<std::string>, FolderPicked) override {}
  void choose_file(FileDialog, FileChosen) override {}
  Result<> set_window_theme(Theme) override { return {}; }
  Result<> copy_to_clipboard(std::string_view) override { return {}; }
};

TEST(StartupDialogs, WhatADamagedFileSaidReachesTheWindowAsUtf8) {
  DialogShell shell;
  // A damaged provider id, as the check of the rows names it, and a path that is not UTF-8.
  const std::string said =
      "providers claude/de\xff\xfe"
      "fault: not readable";
  const Path file = "/home/someone/.quilvane/quilv\xe9ne.db";
  EXPECT_FALSE(ask_keep_damaged_database_aside(shell, "is damaged (" + said + ")", file, Path("/b\xc3.db")));
  EXPECT_FALSE(ask_keep_damaged_database_aside(shell, "is damaged (" + said + ")", file, std::nullopt));
  EXPECT_FALSE(ask_retry_database(shell, said, file));
  EXPECT_FALSE(ask_retry_legacy_config(shell, said));
  ASSERT_EQ(shell.asked.size(), 4u);
  for (const auto& [title, message] : shell.asked) {
    EXPECT_TRUE(is_valid_utf8(title)) << title;
    EXPECT_TRUE(is_valid_utf8(message)) << message;
    EXPECT_THAT(message, testing::HasSubstr("fault: not readable"));
  }
}

}  // namespace
}  // namespace quilvane::test
