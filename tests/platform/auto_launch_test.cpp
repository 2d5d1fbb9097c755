/*
 * Checks that start-up at login can be switched on and off through a desktop entry file, and that
 * the program's path is escaped for that entry's Exec key.
 */
#include "platform/auto_launch.h"

#include <gmock/gmock.h>

#include "platform/files.h"
#include "platform/own_files.h"
#include "support/temp_home.h"

namespace quilvane {
namespace {

TEST(AutoLaunch, EnableDisableAndTheDesktopsOwnSwitch) {
  test::TempHome home;
  EXPECT_EQ(is_auto_launch_enabled(), false);
  // With no entry present, disabling is an error and not a silent success.
  EXPECT_THAT(disable_auto_launch().error().text(), ::testing::StartsWith("禁用开机自启失败: "));

  ASSERT_TRUE(enable_auto_launch());
  // Enabling twice must succeed: an existing entry is no obstacle.
  ASSERT_TRUE(enable_auto_launch());
  EXPECT_EQ(is_auto_launch_enabled(), true);
  const std::string entry = *read_text_file(auto_launch_entry_path());
  EXPECT_THAT(entry, ::testing::HasSubstr("\nExec=\""));

  // The desktop's start-up settings turn an entry off without removing it; enabling again turns it on.
  ASSERT_TRUE(own_files::write_file_atomically(auto_launch_entry_path(), entry + "Hidden=true\n"));
  EXPECT_EQ(is_auto_launch_enabled(), false);
  ASSERT_TRUE(enable_auto_launch());
  EXPECT_EQ(is_auto_launch_enabled(), true);

  ASSERT_TRUE(disable_auto_launch());
  EXPECT_EQ(is_auto_launch_enabled(), false);
}

TEST(AutoLaunch, QuotesTheExecutableForTheExecKey) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/quilvane/quilvane", R"("/opt/quilvane/quilvane")"},
      {"/home/a b/quilvane", R"("/home/a b/quilvane")"},
      {R"(/x/"q"$`\/100%)", R"("/x/\\"q\\"\\$\\`\\\\/100%%")"},
  };
  // Two layers of escaping add up: quoting turns `"` into `\"`, and the entry's string rules
  // double that backslash. A single backslash thus becomes four, and % becomes %%.
  for (const auto& c : cases) EXPECT_EQ(quote_desktop_exec_argument(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace quilvane
