#include "shell/lightweight_mode.h"

#include <gmock/gmock.h>

#include "support/quiet_shell.h"

namespace quilvane {
namespace {

/// A shell whose window is gone and cannot be made again, for the reason it gives.
class NoWindowShell : public test::QuietShell {
 public:
  bool main_window_exists() const override { return false; }
  Result<> create_main_window() override {
    return fail(AppError::localized("window.config_missing", "主窗口配置未找到",
                                    "The main window's configuration was not found"));
  }
};

// Leaving lightweight mode where the window cannot be made again answers why, in both languages, as the shell
// said it; the flag stays set and the tray unchanged, so the tray keeps offering the way back.
TEST(LightweightMode, AWindowThatCannotBeMadeAgainSaysWhyAndKeepsTheWayBack) {
  NoWindowShell shell;
  int refreshed = 0;
  lightweight_mode_flag() = true;
  const Result<> left = stop_lightweight_mode(shell, [&] { ++refreshed; });
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().key(), "window.config_missing");
  EXPECT_EQ(left.error().field("zh"), "主窗口配置未找到");
  EXPECT_EQ(left.error().field("en"), "The main window's configuration was not found");
  EXPECT_TRUE(lightweight_mode_flag());
  EXPECT_EQ(refreshed, 0);

  test::QuietShell window;
  ASSERT_TRUE(stop_lightweight_mode(window, [&] { ++refreshed; }));
  EXPECT_FALSE(lightweight_mode_flag());
  EXPECT_EQ(refreshed, 1);
}

}  // namespace
}  // namespace quilvane
