// Calling a command through the table as the front end does, and waiting for its answer.
#pragma once

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "commands/command_groups.h"
#include "support/expect.h"

namespace quilvane::test {

/// A failure's text is its message as a JSON string, as the core words it; the kind it is told as is beside.
struct Answer {
  bool ok = false;
  std::string text;
  std::string kind = {};
  /// What a success went on without, answered beside its value: a JSON array, or empty.
  std::string warnings = {};
  /// A failure's parameters of its kind, as JSON.
  std::string params = {};
  bool operator==(const Answer& other) const { return ok == other.ok && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.text;
}

inline Answer call_command(AppHandle& app, std::string command, std::string_view args = "{}") {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  IpcInvocation invocation{.command = std::move(command), .args = json(args)};
  invocation.responder = IpcResponder([promise](bool ok, std::string text, std::string warnings) {
    if (ok) return promise->set_value({ok, text, {}, warnings});
    const Json failure = json(text);
    promise->set_value({ok,
                        write_json(JsonView(failure)["message"].copy()),
                        std::string(JsonView(failure)["kind"].text()),
                        {},
                        write_json(JsonView(failure)["params"].copy())});
  });
  if (!command_table().dispatch(invocation, app)) return {false, "<no such command>"};
  return answered.get();
}

}  // namespace quilvane::test
