// The start-up dialogs carry what SQLite or a damaged file said, which may be any bytes: the window takes
// only UTF-8.
#include "app/startup_dialogs.h"

#include <gmock/gmock.h>

#include "base/text.h"
#include "support/quiet_shell.h"

namespace quilvane::test {
namespace {

/// Records each dialog and answers Exit; nothing else is asked of it here.
class DialogShell final : public QuietShell {
 public:
  std::vector<std::pair<std::string, std::string>> asked;

  Choice ask_retry_or_exit(std::string_view title, std::string_view message) override {
    asked.emplace_back(title, message);
    return Choice::Exit;
  }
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
