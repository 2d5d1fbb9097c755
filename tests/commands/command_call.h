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

struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.text;
}

inline Answer call_command(AppHandle& app, std::string command, std::string_view args = "{}") {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  IpcInvocation invocation{.command = std::move(command), .args = json(args)};
  invocation.responder =
      IpcResponder([promise](bool ok, std::string text) { promise->set_value({ok, text}); });
  if (!command_table().dispatch(invocation, app)) return {false, "<no such command>"};
  return answered.get();
}

}  // namespace quilvane::test
