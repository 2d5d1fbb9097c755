/*
 * Puts stub terminal programs on a private `PATH` and checks which one is picked and the exact
 * argument list built for it. `PATH` belongs to the whole process, so the old value is kept and
 * set again at the end.
 */
#include "prompts/terminal_launch.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using testing::ElementsAre;

/// An executable file that stands for a terminal program on `PATH`.
void make_program(const Path& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

TEST(TerminalLaunch, RunsTheCommandLineInTheFolderThroughTheFirstTerminalFound) {
  TempHome home;
  const Path bin = home / "bin";
  create_directories(bin);
  make_program(bin / "xterm");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  unsetenv("TERMINAL");
  // A quote in the folder's name closes the quoted string, adds an escaped quote and opens it
  // again, so `/srv/it's here` stays one word for `cd`.
  EXPECT_THAT(*terminal_command("hermes dashboard", Path("/srv/it's here")),
              ElementsAre((bin / "xterm").string(), "-e", "sh", "-c",
                          "cd '/srv/it'\\''s here' && hermes dashboard; exec \"${SHELL:-/bin/sh}\""));
  // With both programs present this one wins over xterm, and its command follows `--` instead of
  // `-e`.
  make_program(bin / "gnome-terminal");
  EXPECT_THAT(*terminal_command("hermes dashboard", std::nullopt),
              ElementsAre((bin / "gnome-terminal").string(), "--", "sh", "-c",
                          "hermes dashboard; exec \"${SHELL:-/bin/sh}\""));
  // The folder `empty` is never made, so the search finds no program.
  setenv("PATH", (home / "empty").c_str(), 1);
  EXPECT_EQ(terminal_command("x", std::nullopt), std::nullopt);
  EXPECT_FALSE(launch_in_terminal("x", std::nullopt));
  setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace quilvane::test
