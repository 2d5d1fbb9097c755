#include "base/left_undone.h"

#include <latch>
#include <thread>

#include "base/async.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using namespace std::chrono_literals;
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

Task<> step_of(std::string name) {
  co_await sleep_for(2ms);
  name_left_undone(name + ": in a step, after its pause");
}

Task<> not_the_command() {
  co_await sleep_for(1ms);
  name_left_undone("a task nobody awaits");
}

/// A command that names a thing before and after each kind of suspension, while the other runs between.
Task<std::vector<std::string>> command(std::string name, std::latch& both_began) {
  LeftUndone undone;
  name_left_undone(name + ": before");
  both_began.count_down();
  co_await await_callback([&](auto done) {
    post_blocking([&, done] {
      both_began.wait();
      post_io(done);
    });
  });
  name_left_undone(name + ": after both began");
  co_await run_blocking([&] { name_left_undone(name + ": on a worker"); });
  co_await step_of(name);
  spawn(not_the_command());
  co_await sleep_for(3ms);
  name_left_undone(name + ": at the end");
  co_return undone.take();
}

TEST(LeftUndone, ATaskKeepsItsCommandsGathererAcrossEverySuspension) {
  std::latch both_began(2);
  std::vector<std::string> upload;
  std::vector<std::string> download;
  std::thread first([&] { upload = block_on(command("upload", both_began)); });
  std::thread second([&] { download = block_on(command("download", both_began)); });
  first.join();
  second.join();
  for (auto [name, got] : {std::pair{"upload", &upload}, std::pair{"download", &download}}) {
    const std::string of = name;
    EXPECT_THAT(*got, ElementsAre(of + ": before", of + ": after both began", of + ": on a worker",
                                  of + ": in a step, after its pause", of + ": at the end"));
  }
}

TEST(LeftUndone, ATaskABlockingCallerWaitsForNamesToTheCallersGatherer) {
  LeftUndone caller;
  block_on(step_of("awaited"));
  EXPECT_THAT(caller.take(), ElementsAre("awaited: in a step, after its pause"));
}

}  // namespace
}  // namespace quilvane::test
