#include "commands/command_table.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "shell/headless/headless_shell.h"

namespace quilvane {
namespace {

struct Counter {
  int calls = 0;
};

struct Unregistered {};

struct Answer {
  bool ok = false;
  std::string text;
  std::string warnings = {};
};

/// What a step names when it goes on without a note's removal.
Warning note_left(std::string_view command) { return warning(Told::McpNoteLeft, {}, command); }

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() : shell(stdin, stdout), app{shell, states} {
    states.manage(counter);
    table.sync(
        "get_providers",
        [](Counter& counter, std::string app) {
          ++counter.calls;
          return "providers of " + app;
        },
        "app");
    table.sync(
        "two_arguments",
        [](Counter& counter, std::int64_t first, std::string second) {
          ++counter.calls;
          return fmt::format("{} {}", first, second);
        },
        "first", "second");
    table.sync(
        "optional_argument", [](std::optional<std::string> name) { return name.value_or("none"); }, "name");
    table.sync("only_injected", [](Counter& counter) { return ++counter.calls; });
    table.sync("needs_state", [](Unregistered&) { return true; });
    table.sync("fails", []() -> Result<int> { return fail(AppError::config("broken")); });
    table.sync("fails_with_text", []() -> Result<void, std::string> { return fail(std::string("plain")); });
    table.async("slow_echo", [](std::string text) { return text; }, "text");
    table.async("task_echo", [](std::string text) -> Task<std::string> { co_return text; }, "text");
    table.async("wrong_async", [](std::int64_t number) { return number; }, "number");
    table.sync("sync_left_undone", [](LeftUndone& undone) {
      undone.name(note_left("sync"));
      return true;
    });
    table.async("blocking_left_undone", [](LeftUndone& undone) {
      undone.name(note_left("blocking"));
      return std::int64_t{3};
    });
    // A step the handler hands to a thread of its own names to the same gatherer.
    table.sync("thread_left_undone", [](LeftUndone& undone) {
      std::thread([&undone] { undone.name(note_left("thread")); }).join();
      return true;
    });
    table.async("task_left_undone", [](LeftUndone& undone) -> Task<std::string> {
      co_await sleep_for(std::chrono::milliseconds(1));
      undone.name(note_left("task"));
      co_return "id";
    });
    table.async("task_takes_its_own", [](LeftUndone& undone) -> Task<WarningsOutcome> {
      co_await sleep_for(std::chrono::milliseconds(1));
      undone.name(note_left("own"));
      co_return left_undone_outcome(undone);
    });
  }

  /// Calls and waits for the answer, which may come from another thread.
  std::optional<Answer> call_with(std::string name, IpcPayload args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    IpcInvocation invocation;
    invocation.command = std::move(name);
    invocation.args = std::move(args);
    invocation.responder = IpcResponder([promise](bool ok, std::string text, std::string warnings) {
      promise->set_value({ok, text, warnings});
    });
    if (!table.dispatch(invocation, app)) return std::nullopt;
    return answered.get();
  }

  std::optional<Answer> call(std::string name, std::string_view args) {
    return call_with(std::move(name), IpcPayload(*parse_json(args)));
  }

  HeadlessShell shell;
  ManagedStates states;
  AppHandle app;
  Counter counter;
  CommandTable table;
};

TEST_F(CommandTableTest, MatchesNamesExactly) {
  for (const char* name : {"Get_providers", "get-providers", " get_providers", "get_providers ",
                           "get_provider", "get_providerss", ""}) {
    EXPECT_EQ(call(name, R"({"app":"claude"})"), std::nullopt) << name;
  }
  const auto answer = call("get_providers", R"({"app":"claude"})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->text, R"("providers of claude")");
}

TEST_F(CommandTableTest, ArgumentFailuresNameKeyAndCommand) {
  struct Case {
    const char* command;
    IpcPayload args;
    std::string answer;
  };
  const std::string missing =
      R"("invalid args `app` for command `get_providers`: command get_providers missing required key app")";
  const Case cases[] = {
      {"get_providers", *parse_json("{}"), missing},
      {"get_providers", *parse_json("[]"), missing},
      {"get_providers", *parse_json("null"), missing},
      {"get_providers", *parse_json(R"({"ap":"claude"})"), missing},
      {"get_providers", IpcBytes{"raw"},
       R"("invalid args `app` for command `get_providers`: command get_providers expected a value for key app but the IPC call used a bytes payload")"},
      {"optional_argument", IpcBytes{"raw"},
       R"("invalid args `name` for command `optional_argument`: command optional_argument expected a value for key name but the IPC call used a bytes payload")"},
  };
  for (const Case& c : cases) {
    const auto answer = call_with(c.command, c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // A failure to read an argument has no kind beyond its text.
    const Json told = *parse_json(answer->text);
    EXPECT_EQ(write_json(told.at("message")), c.answer);
    EXPECT_EQ(told.at("kind"), Json("failed"));
  }
  EXPECT_EQ(counter.calls, 0);
}

TEST_F(CommandTableTest, WrongTypeGivesTheReadersMessage) {
  const auto answer = call("get_providers", R"({"app":5})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_THAT(
      answer->text,
      ::testing::StartsWith(R"({"message":"invalid args `app` for command `get_providers`: invalid type)"));
}

TEST_F(CommandTableTest, StopsAtTheFirstFailingArgument) {
  const auto answer = call("two_arguments", R"({"first":"x"})");
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->text, ::testing::HasSubstr("`first`"));
  EXPECT_EQ(counter.calls, 0);
  EXPECT_EQ(call("two_arguments", R"({"first":1,"second":"b","state":1,"window":2})")->text, R"("1 b")");
}

TEST_F(CommandTableTest, OptionalArgumentsMayBeNullOrAbsent) {
  for (const char* args : {"{}", R"({"name":null})", "[]", "null"}) {
    EXPECT_EQ(call("optional_argument", args)->text, R"("none")") << args;
  }
  EXPECT_EQ(call("optional_argument", R"({"name":"x"})")->text, R"("x")");
  EXPECT_FALSE(call("optional_argument", R"({"name":1})")->ok);
}

TEST_F(CommandTableTest, InjectedStatesAndErrors) {
  EXPECT_EQ(call_with("only_injected", IpcBytes{"raw"})->text, "1");
  const auto unmanaged = call("needs_state", "{}");
  EXPECT_FALSE(unmanaged->ok);
  EXPECT_THAT(
      unmanaged->text,
      ::testing::StartsWith(R"({"message":"state not managed for field `state` on command `needs_state`)"));
  // A failure is told as the kind of its error, or as one without a kind for a bare text, its text beside.
  EXPECT_EQ(call("fails", "{}")->text, R"({"message":"配置错误: broken","kind":"config","params":{}})");
  EXPECT_EQ(call("fails_with_text", "{}")->text, R"({"message":"plain","kind":"failed","params":{}})");
}

TEST_F(CommandTableTest, AsyncCommandsAnswerFromTheirTask) {
  EXPECT_EQ(call("slow_echo", R"({"text":"a"})")->text, R"("a")");
  EXPECT_EQ(call("task_echo", R"({"text":"b"})")->text, R"("b")");
  const auto wrong = call("wrong_async", R"({"number":1.5})");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
}

TEST_F(CommandTableTest, WhatACommandWentOnWithoutIsAnsweredBesideItsValue) {
  struct Case {
    const char* command;
    std::string text;
    std::string warnings;
  };
  const auto named = [](std::string_view command) {
    return write_json(to_json(std::vector{note_left(command)}));
  };
  const Case cases[] = {
      {"sync_left_undone", "true", named("sync")},
      {"blocking_left_undone", "3", named("blocking")},
      {"thread_left_undone", "true", named("thread")},
      // Named after the task's suspension, on whichever thread resumed it.
      {"task_left_undone", R"("id")", named("task")},
      // A command that answers what it went without in its value does not answer it again beside.
      {"task_takes_its_own", write_json(to_json(WarningsOutcome{{note_left("own")}})), ""},
      {"task_echo", R"("b")", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const auto answer = call(c.command, R"({"text":"b"})");
      ASSERT_TRUE(answer) << c.command;
      EXPECT_TRUE(answer->ok) << c.command;
      EXPECT_EQ(answer->text, c.text) << c.command;
      // Each call gathers its own: nothing of the one before is answered again.
      EXPECT_EQ(answer->warnings, c.warnings) << c.command;
    }
  }
}

}  // namespace
}  // namespace quilvane
