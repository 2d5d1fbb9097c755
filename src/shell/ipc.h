// One call of a command from the front end, as the shell hands it over, and the one answer it gets.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"

namespace quilvane {

/// Bytes the front end sent in place of a JSON value.
struct IpcBytes {
  std::string bytes;
};

using IpcPayload = std::variant<Json, IpcBytes>;

/// Answers a call exactly once: success with the result as JSON text, or failure with a JSON value.
class IpcResponder {
 public:
  using Answer = std::move_only_function<void(bool ok, std::string json_text)>;

  IpcResponder() = default;
  explicit IpcResponder(Answer answer) : answer_(std::move(answer)) {}
  IpcResponder(IpcResponder&&) noexcept = default;
  IpcResponder& operator=(IpcResponder&&) noexcept = default;

  void succeed(std::string json_text) { answer(true, std::move(json_text)); }
  /// Fails with `message` as a JSON string.
  void fail(std::string_view message) {
    std::string text;
    append_json_string(text, message);
    answer(false, std::move(text));
  }
  /// Fails with `json_text`, which is JSON already.
  void answer_raw_failure(std::string json_text) { answer(false, std::move(json_text)); }
  bool answered() const { return !answer_; }

 private:
  void answer(bool ok, std::string text) {
    if (!answer_) return;
    auto answer = std::exchange(answer_, nullptr);
    answer(ok, std::move(text));
  }

  Answer answer_;
};

struct IpcInvocation {
  std::string command;
  IpcPayload args = Json(JsonObject());
  /// The label of the window whose page made the call.
  std::string window_label = "main";
  IpcResponder responder;
};

}  // namespace quilvane
