// What a command goes on without, named in its answer.
//
// The command table makes a gatherer for every command it runs and hands it to the handler that asks for one
// (a `LeftUndone&` parameter); the handler hands it on to each step that may go on without something, and
// that step to the steps below it. A command whose answer is an object takes what it gathered into its
// `warnings`; whatever the handler did not take is answered beside the value, in the call's envelope: the
// driver writes `{"id", "ok": value, "warnings": [...]}`, the window's shell replies "2" and
// `{"ok", "warnings"}` in place of "1" and the value, and the window shows them for any command
// (`notifyLeftUndone`). Each is a kind of `base/told_kinds.h` with its parameters. A `Result` a caller goes
// on without otherwise says in a comment why it may.
#pragma once

#include <string>
#include <vector>

#include "base/record.h"
#include "base/told.h"

namespace quilvane {

/// The answer of a command that has nothing else to say: what it went on without, or nothing.
struct WarningsOutcome {
  std::vector<Warning> warnings;

  static constexpr auto fields = record("WarningsOutcome", required("warnings", &WarningsOutcome::warnings));
};

/// Gathers what the steps it is handed to could not do where the command is right to go on without it (a
/// note that cannot be removed, a tool's file that cannot follow the data): the command answers with the
/// names, so that no such failure reads as a plain success. Work that no command asked for (the start, a
/// worker of its own) hands its steps one of its own, and the log they write is all there is. It is one
/// command's, on whatever thread its steps run, and not shared between threads at once.
class [[nodiscard]] LeftUndone {
 public:
  LeftUndone() = default;
  LeftUndone(const LeftUndone&) = delete;
  LeftUndone& operator=(const LeftUndone&) = delete;

  /// Names what was left undone, once.
  void name(Warning what);
  /// What was named since it was made or last taken, in order, each once.
  std::vector<Warning> take();

 private:
  std::vector<Warning> names_;
};

/// `names` with those of `undone` after them, each once.
void add_left_undone(std::vector<Warning>& names, LeftUndone& undone);
/// The same, where the command words what it went on without in a text of its own: each as its kind's name
/// and the cause's text.
void add_left_undone(std::vector<std::string>& texts, LeftUndone& undone);

/// The answer of a command that went through, with what it left undone.
inline WarningsOutcome left_undone_outcome(LeftUndone& undone) { return WarningsOutcome{undone.take()}; }

}  // namespace quilvane
