/*
 * Checks how a command line is turned into a terminal's arguments, which terminals are tried and
 * in what order, and what a launch really does. The launching tests put a fake terminal script
 * into a temporary home and make its bin folder the whole of PATH. The script records its folder,
 * process group and arguments below out/, then runs the command, and the tests wait for those
 * files because the launch does not hand back what the terminal did.
 */
#include "platform/terminal.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// A terminal that writes down where and how it was started, then runs what it was asked to run with a
/// `SHELL` that ends at once.
constexpr std::string_view fake_terminal = R"(#!/bin/sh
out="$FAKE_TERMINAL_OUT"
printf '%s' "$PWD" > "$out/cwd.tmp" && /bin/mv "$out/cwd.tmp" "$out/cwd"
/usr/bin/cut -d' ' -f5 /proc/$$/stat > "$out/group"
: > "$out/args.tmp"
for argument in "$@"; do printf '[%s]\n' "$argument" >> "$out/args.tmp"; done
/bin/mv "$out/args.tmp" "$out/args"
while [ "$1" != /bin/sh ]; do shift; done
SHELL=/bin/true exec "$@"
)";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    home_.write("bin/.keep", "");
    home_.write("out/.keep", "");
    // With nothing else on PATH, no real terminal of the machine can be started. The fake script
    // therefore calls its own helpers by absolute path.
    setenv("PATH", (home_ / "bin").c_str(), 1);
    setenv("FAKE_TERMINAL_OUT", (home_ / "out").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("FAKE_TERMINAL_OUT");
  }

  // The same script serves under each name: the name alone decides which argument form the launch
  // uses, and so what is recorded.
  void install(const std::string& name) {
    const Path file = home_.write("bin/" + name, fake_terminal);
    chmod(file.c_str(), 0755);
  }

  /// Waits for the fake terminal to have written `name` below out/.
  std::string wait_for(const std::string& name) {
    // The terminal runs on its own, so its files appear some time after the launch returns. The
    // deadline keeps a launch that never writes from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!home_.has("out/" + name) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return home_.read("out/" + name);
  }

  TempHome home_;
  std::string saved_path_;
};

TEST(TerminalCommand, UsesEachTerminalsOwnFormAndHandsTheLineAsOneArgument) {
  const std::string line = "claude --resume 'a b'; echo $HOME";
  // The line travels as `$1` and is evaluated there, so its quotes need no further escaping. The
  // `sh` after the script fills `$0`. Once the line ends, an interactive shell takes over and
  // keeps the window open.
  const std::string script = R"(eval "$1"; exec "${SHELL:-/bin/sh}" -i)";
  EXPECT_THAT(terminal_command("gnome-terminal", line),
              ElementsAre("gnome-terminal", "--", "/bin/sh", "-c", script, "sh", line));
  // The form is chosen by the file name, while the full path stays as the program to run.
  EXPECT_THAT(terminal_command("/usr/bin/wezterm", line),
              ElementsAre("/usr/bin/wezterm", "start", "--", "/bin/sh", "-c", script, "sh", line));
  EXPECT_THAT(terminal_command("kitty", line), ElementsAre("kitty", "/bin/sh", "-c", script, "sh", line));
  EXPECT_THAT(terminal_command("xfce4-terminal", line),
              ElementsAre("xfce4-terminal", "-x", "/bin/sh", "-c", script, "sh", line));
  // A terminal we do not know gets the usual -e.
  EXPECT_THAT(terminal_command("/opt/my term", line),
              ElementsAre("/opt/my term", "-e", "/bin/sh", "-c", script, "sh", line));
}

TEST(TerminalCommand, TriesThePreferredTerminalFirstThenTheSystemsChoice) {
  const std::vector<std::string> candidates = terminal_candidates(std::string(" kitty "));
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], "kitty");
  EXPECT_EQ(candidates[1], "x-terminal-emulator");
  // The preferred terminal is not listed a second time further down.
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), "kitty"), 1);
  // A preference of only spaces counts as none.
  EXPECT_EQ(terminal_candidates(std::string("  ")).front(), "x-terminal-emulator");
  EXPECT_EQ(terminal_candidates(std::nullopt).front(), "x-terminal-emulator");
}

TEST_F(TerminalTest, RunsTheLineInTheFolderDetachedWithoutReadingTheFolderAsShell) {
  install("x-terminal-emulator");
  const Path folder = home_.path() / "work $(touch pwned); x";
  std::filesystem::create_directories(folder);
  const std::string line = "printf '%s' \"$1-ran\" > \"$FAKE_TERMINAL_OUT/ran\"";
  must(launch_in_terminal(line, folder, std::nullopt));

  EXPECT_EQ(wait_for("cwd"), folder.string());
  EXPECT_EQ(wait_for("args"),
            "[-e]\n[/bin/sh]\n[-c]\n[eval \"$1\"; exec \"${SHELL:-/bin/sh}\" -i]\n[sh]\n[" + line + "]\n");
  // `$1` inside the line is the line itself: it was evaluated, not pasted into the script.
  EXPECT_EQ(wait_for("ran"), line + "-ran");
  // Field 5 of /proc/PID/stat is the process group. One other than the test's own means that a
  // signal sent to the test's group, such as Ctrl-C, does not reach the terminal. The script
  // writes this file before args, so it is complete by now.
  EXPECT_NE(std::stol(wait_for("group")), static_cast<long>(getpgrp()));
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "pwned"));
}

TEST_F(TerminalTest, PrefersTheChosenTerminalAndFallsBackWhenItIsMissing) {
  install("kitty");
  must(launch_in_terminal("true", std::nullopt, std::string("kitty")));
  // kitty takes the command without a flag, so the first argument is already /bin/sh; the 10
  // characters are that line with its brackets and newline.
  EXPECT_EQ(wait_for("args").substr(0, 10), "[/bin/sh]\n");
  // Otherwise the next wait would return at once with the first launch's arguments.
  std::filesystem::remove(home_ / "out/args");

  install("x-terminal-emulator");
  must(launch_in_terminal("true", std::nullopt, std::string("no-such-terminal")));
  // kitty is still installed, so the leading -e shows that the system's choice was started.
  EXPECT_EQ(wait_for("args").substr(0, 5), "[-e]\n");
}

TEST_F(TerminalTest, RefusesAnEmptyLineAMissingFolderAndNoTerminal) {
  EXPECT_THAT(error_of(launch_in_terminal("   ", std::nullopt, std::nullopt)), HasSubstr("empty"));
  install("x-terminal-emulator");
  // A terminal is installed by now, so the error can only come from the folder.
  EXPECT_THAT(error_of(launch_in_terminal("true", home_.path() / "gone", std::nullopt)),
              HasSubstr("Working folder not found"));
  std::filesystem::remove(home_ / "bin/x-terminal-emulator");
  EXPECT_THAT(error_of(launch_in_terminal("true", std::nullopt, std::nullopt)),
              HasSubstr("No terminal could be started"));
  // Covers all three refusals: none of them started the fake terminal.
  EXPECT_FALSE(home_.has("out/args"));
}

}  // namespace
}  // namespace quilvane::test
