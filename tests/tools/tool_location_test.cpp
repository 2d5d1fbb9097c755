/*
 * Checks how a command line tool is located and run, using small shell scripts planted in a
 * temporary home as the installed tools. The fixture replaces the PATH of the whole test process
 * and puts it back afterwards, so lookups depend on that global state and on which scripts a test
 * has planted so far. The tests go from running a tool, through choosing between several
 * installations, to the order of the folders searched. Several checks build on files and variables
 * set earlier in the same test, so their order matters.
 */
#include "tools/tool_location.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

namespace fs = std::filesystem;

/// A fake `opencode` in the test home's `bin`, the only folder of `PATH` beside a relative one, telling where
/// it ran, its `PATH`, its arguments and a variable it was given; it fails with "slow" and hangs with "hang".
class ToolLocation : public ::testing::Test {
 protected:
  // The old PATH is copied into a string because the pointer from getenv may no longer be valid
  // once setenv has run.
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    home_.write("work/.keep", "");
    // The script calls /bin/sleep by its full path, since the PATH it gets holds only its own
    // folder. For "hang" it uses exec, so the sleep replaces the shell and ending that one process
    // ends the wait.
    tool("bin/opencode",
         "[ \"$1\" = hang ] && exec /bin/sleep 30\n[ \"$1\" = nap ] && /bin/sleep 0.3\n"
         "echo \"$PWD|$PATH|$*|$EXTRA\"\necho warned >&2\n[ \"$1\" = slow ] && exit 3\nexit 0");
    // The double colon leaves an empty entry, which a shell would read as the current folder;
    // together with the relative entry it must not reach the child.
    setenv("PATH", ((home_ / "bin").string() + "::relative/bin").c_str(), 1);
  }
  // Runs after a failed assertion too, so variables set in a test do not leak into the next one.
  // The three names are those the folder order test sets.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"GROK_BIN_DIR", "OPENCODE_INSTALL_DIR", "GOPATH"}) unsetenv(name);
  }
  void tool(const Path& relative, std::string_view body) {
    const Path file = home_.write(relative, fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod(file.c_str(), 0755);
  }
  TempHome home_;
  std::string saved_path_;
};

TEST_F(ToolLocation, RunsTheToolInItsFolderWithItsOwnFolderFirstOnPath) {
  // The shell reports its working folder with links resolved, and the temporary folder may itself
  // lie behind a link, so the expected path is resolved as well.
  const std::string work = fs::canonical(home_ / "work").string();
  const auto output =
      must(run_tool_command("opencode", {"models", "-v"}, std::chrono::seconds(5), {{"EXTRA", "x y"}}, work));
  EXPECT_EQ(output.exit_code, 0);
  // The relative entry of this process's `PATH` does not reach the child's.
  const std::string bin = (home_ / "bin").string();
  // The fields are folder, PATH, arguments and EXTRA. The space in "x y" survives, so the variable
  // reaches the child as one value.
  EXPECT_EQ(output.standard_output, fmt::format("{}|{}|models -v|x y\n", work, bin));
  EXPECT_EQ(output.standard_error, "warned\n");

  // A failing tool still answers its output; the refusals and the deadline answer their texts.
  EXPECT_EQ(must(run_tool_command("opencode", {"slow"}, std::chrono::seconds(5), {})).exit_code, 3);
  // An argument with a space, or an empty one, is refused with an error; contrast "slow" above,
  // where the tool did run and its exit code 3 comes back as a success value.
  EXPECT_EQ(run_tool_command("opencode", {"a b"}, std::chrono::seconds(5), {}).error(),
            "Invalid tool command arguments");
  EXPECT_EQ(run_tool_command("opencode", {""}, std::chrono::seconds(5), {}).error(),
            "Invalid tool command arguments");
  // An unknown name gets its own error, distinct from that of a known tool which is not installed.
  EXPECT_EQ(run_tool_command("nano", {}, std::chrono::seconds(5), {}).error(), "Unsupported tool: nano");
  EXPECT_EQ(run_tool_command("opencode", {"hang"}, std::chrono::seconds(1), {}).error(),
            "Command timed out after 1s");
  // Without a limit the tool is waited for, however long it takes.
  EXPECT_EQ(must(run_tool_command("opencode", {"nap"}, std::nullopt, {})).exit_code, 0);

  // Grok Build and Hermes are tools too, found like the others.
  tool(".grok/bin/grok", "echo grok");
  // Neither this folder nor .grok/bin is on PATH: a single installation in a known folder is
  // enough.
  tool(".local/bin/hermes", "echo hermes");
  EXPECT_EQ(must(run_tool_command("grok", {}, std::chrono::seconds(5), {})).standard_output, "grok\n");
  EXPECT_EQ(must(run_tool_command("hermes", {}, std::chrono::seconds(5), {})).standard_output, "hermes\n");
}

TEST_F(ToolLocation, ATwiceInstalledToolRunsThePathOneAndIsAmbiguousWithoutIt) {
  EXPECT_EQ(run_tool_command("codex", {}, std::chrono::seconds(5), {}).error(), "codex is not installed");
  tool(".npm-global/bin/codex", "echo npm-global");
  tool(".local/bin/codex", "echo local");
  // The same file reached through a link counts once.
  fs::create_directories(home_ / ".volta/bin");
  fs::create_symlink(home_ / ".local/bin/codex", home_ / ".volta/bin/codex");
  // Two different files are now known, in .npm-global and .local, and PATH leads to neither, so
  // there is no ground for choosing one.
  EXPECT_EQ(run_tool_command("codex", {}, std::chrono::seconds(5), {}).error(),
            "codex is installed but its default installation is ambiguous");

  setenv("PATH", (home_ / ".npm-global/bin").c_str(), 1);
  EXPECT_EQ(must(run_tool_command("codex", {}, std::chrono::seconds(5), {})).standard_output, "npm-global\n");
  // Now PATH leads to no codex, while .local/bin and the link in .volta/bin remain. That this runs
  // instead of being ambiguous shows both paths count as one installation.
  fs::remove(home_ / ".npm-global/bin/codex");
  EXPECT_EQ(must(run_tool_command("codex", {}, std::chrono::seconds(5), {})).standard_output, "local\n");
}

TEST_F(ToolLocation, CandidateFoldersComeInTheirOrderWithoutRepeatsOrRelativeEntries) {
  setenv("GROK_BIN_DIR", (home_ / "grok-bin").c_str(), 1);
  setenv("OPENCODE_INSTALL_DIR", "relative/opencode", 1);
  setenv("GOPATH", ((home_ / "go").string() + "::" + (home_ / "gopath").string()).c_str(), 1);
  home_.write(".nvm/versions/node/v22.1.0/bin/.keep", "");
  // Repeats a folder that is also a known one, then adds an absolute folder, an empty entry and a
  // relative one, so that each filter has something to drop.
  const std::string path_env = (home_ / ".local/bin").string() + ":" + (home_ / "path-bin").string() + "::x";

  const auto grok = candidate_tool_dirs(*find_install_facet("grok"), path_env);
  ASSERT_GE(grok.size(), 3u);
  // The folder named by the variable comes before the tool's own default folder, and that before
  // the shared ones.
  EXPECT_EQ(grok[0], home_ / "grok-bin");
  EXPECT_EQ(grok[1], home_ / ".grok/bin");
  EXPECT_EQ(grok[2], home_ / ".local/bin");

  const auto opencode = candidate_tool_dirs(*find_install_facet("opencode"), path_env);
  // Gives a folder's position; one that is not in the list gets the list's size, one past the last
  // valid index.
  const auto at = [&](const Path& dir) { return std::ranges::find(opencode, dir) - opencode.begin(); };
  EXPECT_LT(at(home_ / ".nvm/versions/node/v22.1.0/bin"), at(home_ / ".opencode/bin"));
  // Each GOPATH entry adds its own bin folder, in the order written, and the empty entry between
  // them adds none.
  EXPECT_LT(at(home_ / "go/bin"), at(home_ / "gopath/bin"));
  EXPECT_LT(at(home_ / "bin"), at(home_ / "path-bin"));
  // Folders from PATH come after the known ones. Being last also shows that the empty entry and
  // "x" left nothing behind.
  EXPECT_EQ(at(home_ / "path-bin"), static_cast<std::ptrdiff_t>(opencode.size()) - 1);
  EXPECT_EQ(std::ranges::count(opencode, home_ / ".local/bin"), 1);
  for (const Path& dir : opencode) EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_EQ(
      std::ranges::count(candidate_tool_dirs(*find_install_facet("pi"), path_env), home_ / ".opencode/bin"),
      0);

  // The source is judged from the path text alone, as none of these files is created here. The
  // pnpm folder decides although it lies under .local.
  EXPECT_EQ(classify_install_source("/home/u/scoop/shims/codex"), "scoop");
  EXPECT_EQ(classify_install_source("/opt/python/Scripts/hermes"), "pip");
  EXPECT_EQ(classify_install_source("/home/u/.local/share/pnpm/codex"), "pnpm");
  EXPECT_EQ(classify_install_source("/usr/bin/codex"), "system");
}

}  // namespace
}  // namespace quilvane::test
