#include "base/left_undone.h"

#include <thread>

#include "support/expect.h"

namespace quilvane::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(LeftUndone, TheCommandGetsWhatItsStepsNamedOnceEachAndNothingOfAnotherThread) {
  name_left_undone("before any gatherer");
  LeftUndone command;
  name_left_undone("switch_note_left:claude: full");
  {
    LeftUndone step;
    name_left_undone("mcp_sync_failed:codex: full");
    name_left_undone("switch_note_left:claude: full");
    // An inner gatherer that hands nothing out passes its names on when it ends.
  }
  {
    LeftUndone step;
    name_left_undone("taken by the step");
    EXPECT_THAT(step.take(), ElementsAre("taken by the step"));
  }
  std::thread([] { name_left_undone("on a worker of its own"); }).join();
  std::vector<std::string> answer{"format_needs_takeover:openai_chat"};
  add_left_undone(answer, command);
  EXPECT_THAT(answer, ElementsAre("format_needs_takeover:openai_chat", "switch_note_left:claude: full",
                                  "mcp_sync_failed:codex: full"));
  EXPECT_THAT(command.take(), IsEmpty());
}

}  // namespace
}  // namespace quilvane::test
