#include "base/left_undone.h"

#include <latch>
#include <thread>

#include <fmt/format.h>

#include "base/async.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(LeftUndone, TheCommandGetsWhatItsStepsNamedOnceEachAndNothingOfAnotherThread) {
  const Warning note = warning(Told::SwitchNoteLeft, {"claude"}, "full");
  const Warning mcp = warning(Told::McpSyncFailed, {"codex"}, "full");
  name_left_undone(warning(Told::ReplaceNoteLeft, {}, "before any gatherer"));
  LeftUndone command;
  name_left_undone(note);
  {
    LeftUndone step;
    name_left_undone(mcp);
    name_left_undone(note);
    // An inner gatherer that hands nothing out passes its names on when it ends.
  }
  {
    LeftUndone step;
    name_left_undone(warning(Told::ReplaceNoteLeft, {}, "taken by the step"));
    EXPECT_THAT(step.take(), ElementsAre(warning(Told::ReplaceNoteLeft, {}, "taken by the step")));
  }
  std::thread([] { name_left_undone(warning(Told::ReplaceNoteLeft, {}, "on a worker of its own")); }).join();
  std::vector<Warning> answer{warning(Told::FormatNeedsTakeover, {"openai_chat"})};
  add_left_undone(answer, command);
  EXPECT_THAT(answer, ElementsAre(warning(Told::FormatNeedsTakeover, {"openai_chat"}), note, mcp));
  EXPECT_THAT(command.take(), IsEmpty());
}

// A warning and a failure are told as a kind of the table with its parameters under their names; the text of
// the cause goes along, and a failure of a kind of its own keeps it whatever wraps it.
TEST(Told, KindsCarryTheirParametersByNameAndTheCausesText) {
  const Warning mcp = warning(Told::McpSyncFailed, {"claude"}, AppError::message("disk full"));
  EXPECT_EQ(write_json(to_json(mcp)),
            R"({"kind":"mcp_sync_failed","params":{"tool":"claude"},"detail":"disk full"})");
  // Values past the kind's parameters are no parameters.
  EXPECT_EQ(warning(Told::ProxyLeftOn, {"extra"}).params.size(), 0u);

  const auto told = [](const AppError& error) { return write_json(told_failure(error)); };
  const std::pair<AppError, std::string_view> cases[] = {
      {AppError::io("/h/.claude.json", std::make_error_code(std::errc::is_a_directory)),
       R"("kind":"io","params":{"path":"/h/.claude.json"})"},
      {AppError::http_status(401, "no"), R"("kind":"upstream_refused_key","params":{"status":"401"})"},
      {AppError::http_status(500, "Invalid JSON"), R"("kind":"http_status","params":{"status":"500"})"},
      {AppError::localized("k", "坏了", "broken"),
       R"("kind":"localized","params":{"en":"broken","zh":"坏了"})"},
      {AppError::message("Address already in use").told_as(Told::PortInUse, {"15721"}),
       R"("kind":"port_in_use","params":{"port":"15721"})"},
      {AppError::message("outer").told_like(AppError::message("inner").told_as(Told::NoNetwork)),
       R"("kind":"no_network","params":{})"},
      {AppError::no_providers_configured(), R"("kind":"no_providers_configured","params":{})"},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(told(error), fmt::format(R"({{"message":{},{}}})", write_json(Json(error.text())), kind));
  }
  EXPECT_EQ(write_json(told_failure("plain", Told::CommandNotFound, {"nope"})),
            R"({"message":"plain","kind":"command_not_found","params":{"command":"nope"}})");
}

/// A warning that says `text`, and the texts of warnings: what the gathering below follows is the order.
void name_text(std::string text) { name_left_undone(warning(Told::ReplaceNoteLeft, {}, text)); }
std::vector<std::string> details(const std::vector<Warning>& warnings) {
  std::vector<std::string> texts;
  for (const Warning& said : warnings) texts.push_back(said.detail);
  return texts;
}

Task<> step_of(std::string name) {
  co_await sleep_for(2ms);
  name_text(name + ": in a step, after its pause");
}

Task<> not_the_command() {
  co_await sleep_for(1ms);
  name_text("a task nobody awaits");
}

/// A command that names a thing before and after each kind of suspension, while the other runs between.
Task<std::vector<std::string>> command(std::string name, std::latch& both_began) {
  LeftUndone undone;
  name_text(name + ": before");
  both_began.count_down();
  co_await await_callback([&](auto done) {
    post_blocking([&, done] {
      both_began.wait();
      post_io(done);
    });
  });
  name_text(name + ": after both began");
  co_await run_blocking([&] { name_text(name + ": on a worker"); });
  co_await step_of(name);
  spawn(not_the_command());
  co_await sleep_for(3ms);
  name_text(name + ": at the end");
  co_return details(undone.take());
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
  EXPECT_THAT(details(caller.take()), ElementsAre("awaited: in a step, after its pause"));
}

}  // namespace
}  // namespace quilvane::test
