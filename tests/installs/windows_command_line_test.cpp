#include "installs/windows_command_line.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quilvane {
namespace {

TEST(WindowsCommandLine, QuotesForACommandLineAndForCmd) {
  EXPECT_EQ(quote_shell_arg(""), "\"\"");
  EXPECT_EQ(quote_shell_arg(R"(C:\a "b"\)"), R"("C:\a \"b\"\")");
  const std::pair<std::string_view, std::string_view> cmd_cases[] = {
      {"", ""},
      {R"(C:\tools\npm.cmd)", R"(C:\tools\npm.cmd)"},
      {"50%off", "50%%%%off"},
      {R"(C:\Program Files\nodejs\npm.cmd)", R"("C:\Program Files\nodejs\npm.cmd")"},
      {"a^b", "\"a^b\""},
      {"a&b|c", "\"a&b|c\""},
      {"tab\there", "tab\there"},
      {"say\"hi\"", "say\"hi\""},
      {"100% (x)", "\"100%%%% (x)\""},
  };
  for (const auto& [text, quoted] : cmd_cases) EXPECT_EQ(quote_cmd_arg(text), quoted) << text;
}

TEST(WindowsCommandLine, TellsBatchFilesAndShowsLongPathsPlainly) {
  for (const std::string_view name : {"npm.CMD", "x.Bat", R"(C:\n\codex.cmd)"})
    EXPECT_TRUE(is_batch_file(name)) << name;
  for (const std::string_view name : {"npm", "npm.exe", "cmd", R"(C:\cmd\tool)", ".bat"})
    EXPECT_FALSE(is_batch_file(name)) << name;

  EXPECT_EQ(display_windows_path(R"(\\?\C:\tools\npm.cmd)"), R"(C:\tools\npm.cmd)");
  EXPECT_EQ(display_windows_path(R"(\\?\UNC\server\share\x)"), R"(\\server\share\x)");
  EXPECT_EQ(display_windows_path(R"(\\server\share\x)"), R"(\\server\share\x)");
  EXPECT_EQ(display_windows_path(R"(D:\x)"), R"(D:\x)");
}

TEST(WindowsCommandLine, AVersionCommandCallsABatchFileThroughCmdAndRunsAnyOtherDirectly) {
  const ToolCommand shim = tool_version_command(R"(\\?\C:\Program Files\nodejs\claude.cmd)", "C:\\nodejs");
  EXPECT_EQ(shim.program, "cmd");
  EXPECT_EQ(shim.arguments, (std::vector<std::string>{"/D", "/S", "/C"}));
  EXPECT_EQ(shim.raw_argument, R"(call "C:\Program Files\nodejs\claude.cmd" "--version")");
  EXPECT_EQ(shim.creation_flags, kCreateNoWindow);
  EXPECT_EQ(shim.path, "C:\\nodejs");

  const ToolCommand direct = tool_version_command("/usr/bin/codex", "/usr/bin");
  EXPECT_EQ(direct.program, "/usr/bin/codex");
  EXPECT_EQ(direct.arguments, (std::vector<std::string>{"--version"}));
  EXPECT_TRUE(direct.raw_argument.empty());
}

TEST(WindowsCommandLine, RunsAToolsVersionCommandUnderTheGivenPath) {
  const test::TempHome home;
  home.write("bin/tool", "#!/bin/sh\necho \"tool $1 on $PATH\"\n");
  const Path tool = home / "bin/tool";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const std::string path = path_text(home / "bin") + ":/usr/bin:/bin";
  const auto ran = run_tool_version_command(path_text(tool), path, std::chrono::seconds(10));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->standard_output, "tool --version on " + path + "\n");
  // A batch file needs cmd.exe, which is not here.
  EXPECT_FALSE(run_tool_version_command("/nowhere/tool.cmd", "/usr/bin:/bin", std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quilvane
