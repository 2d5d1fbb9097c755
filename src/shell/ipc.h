// One call of a command from the front end, as the shell hands it over, and the one answer it gets.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_repeats.h"

namespace quilvane {

/// Bytes the front end sent in place of a JSON value.
struct IpcBytes {
  std::string bytes;
};

using IpcPayload = std::variant<Json, IpcBytes>;

/// Answers a call exactly once: success with the result as JSON text, or failure with a JSON value. A success
/// carries beside its value what the command went on without that its value does not say (`warnings`: a JSON
/// array of `Warning`s, or empty text when there are none), which the shell answers in the call's envelope.
class IpcResponder {
 public:
  using Answer = std::move_only_function<void(bool ok, std::string json_text, std::string warnings)>;

  IpcResponder() = default;
  explicit IpcResponder(Answer answer) : answer_(std::move(answer)) {}
  IpcResponder(IpcResponder&&) noexcept = default;
  IpcResponder& operator=(IpcResponder&&) noexcept = default;

  void succeed(std::string json_text, std::string warnings = {}) {
    answer(true, std::move(json_text), std::move(warnings));
  }
  /// Fails with `message` as a JSON string.
  void fail(std::string_view message) {
    std::string text;
    append_json_string(text, message);
    answer(false, std::move(text), {});
  }
  /// Fails with `json_text`, which is JSON already.
  void answer_raw_failure(std::string json_text) { answer(false, std::move(json_text), {}); }
  bool answered() const { return !answer_; }

 private:
  void answer(bool ok, std::string text, std::string warnings) {
    if (!answer_) return;
    auto answer = std::exchange(answer_, nullptr);
    answer(ok, std::move(text), std::move(warnings));
  }

  Answer answer_;
};

/// `IpcInvocation::repeated_key` of a call whose text is `call_text`, its arguments under `args`.
inline std::vector<std::string> repeated_argument_key(std::string_view call_text) {
  std::vector<std::string> path = first_repeated_key(call_text, "args");
  if (!path.empty()) path.erase(path.begin());
  return path;
}

struct IpcInvocation {
  std::string command;
  IpcPayload args = Json(JsonObject());
  /// Where the text of `args` held a key twice, which `args` no longer shows: the path below `args` to the
  /// key, ending with it; empty when no key was repeated.
  std::vector<std::string> repeated_key;
  /// The label of the window whose page made the call.
  std::string window_label = "main";
  IpcResponder responder;
};

}  // namespace quilvane
