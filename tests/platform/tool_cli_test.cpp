#include "platform/tool_cli.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// A fake `opencode` in the only folder of `PATH`, telling where it ran, its `PATH`, its arguments and a
/// variable it was given; it fails with "slow" and hangs with "hang".
class ToolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    home_.write("work/.keep", "");
    const Path tool =
        home_.write("bin/opencode",
                    "#!/bin/sh\n"
                    "[ \"$1\" = hang ] && exec /bin/sleep 30\n"
                    "echo \"$PWD|$PATH|$*|$EXTRA\"\necho warned >&2\n[ \"$1\" = slow ] && exit 3\nexit 0\n");
    chmod(tool.c_str(), 0755);
    setenv("PATH", (home_ / "bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  TempHome home_;
  std::string saved_path_;
};

TEST_F(ToolCli, RunsTheToolInItsFolderWithItsOwnFolderFirstOnPath) {
  const std::string work = std::filesystem::canonical(home_ / "work").string();
  const auto output =
      must(run_tool_cli("opencode", {"models", "-v"}, std::chrono::seconds(5), {{"EXTRA", "x y"}}, work));
  EXPECT_EQ(output.exit_code, 0);
  const std::string bin = (home_ / "bin").string();
  EXPECT_EQ(decode_process_output(output.standard_output),
            fmt::format("{}|{}:{}|models -v|x y\n", work, bin, bin));
  EXPECT_EQ(output.standard_error, "warned\n");

  // A failing tool still answers its output; the refusals and the deadline answer their texts.
  EXPECT_EQ(must(run_tool_cli("opencode", {"slow"}, std::chrono::seconds(5), {})).exit_code, 3);
  EXPECT_EQ(run_tool_cli("opencode", {"a b"}, std::chrono::seconds(5), {}).error(),
            "Invalid tool command arguments");
  EXPECT_EQ(run_tool_cli("opencode", {""}, std::chrono::seconds(5), {}).error(),
            "Invalid tool command arguments");
  EXPECT_EQ(run_tool_cli("nano", {}, std::chrono::seconds(5), {}).error(), "Unsupported tool: nano");
  EXPECT_EQ(run_tool_cli("codex", {}, std::chrono::seconds(5), {}).error(), "codex is not installed");
  EXPECT_EQ(run_tool_cli("opencode", {"hang"}, std::chrono::seconds(1), {}).error(),
            "Command timed out after 1s");
}

}  // namespace
}  // namespace quilvane::test
