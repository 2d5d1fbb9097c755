/*
 * Saves and loads window states, keyed by window name, through a file under a temporary home. A
 * missing or damaged file has to load as an empty map.
 */
#include "shell/gtk/window_state.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace quilvane {
namespace {

TEST(WindowStateTest, KeepsSizePositionAndMaximisedPerWindowInItsOwnFile) {
  test::TempHome home;
  const Path file = window_state_path();
  EXPECT_TRUE(file.string().starts_with(home.path().string()));
  // Nothing has been saved yet, and that counts as no states.
  EXPECT_TRUE(load_window_states(file).empty());

  const WindowStates states{{"main", WindowState{1024, 700, 40, 60, true}}};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WindowStateTest, AFileThatCannotBeUsedNeverStopsStartUp) {
  test::TempHome home;
  const Path file = window_state_path();
  // The last two are well-formed JSON of the wrong shape: a list, and a width that is text.
  for (std::string_view bad : {"", "not json", "[1,2]", R"({"main":{"width":"wide"}})"}) {
    home.write(file.lexically_relative(home.path()), bad);
    EXPECT_TRUE(load_window_states(file).empty()) << bad;
  }
  // A window without size is dropped, the others stay.
  home.write(
      file.lexically_relative(home.path()),
      R"({"main":{"width":0,"height":600,"maximized":false},"other":{"width":900,"height":600,"maximized":false}})");
  const WindowStates states = load_window_states(file);
  EXPECT_FALSE(states.contains("main"));
  // The file gave no position, so it stays unset and does not become 0, 0.
  EXPECT_EQ(states.at("other"), (WindowState{900, 600, std::nullopt, std::nullopt, false}));
}

}  // namespace
}  // namespace quilvane
