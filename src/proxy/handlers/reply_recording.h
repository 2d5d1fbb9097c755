// The one usage row of a request a provider served, and what the provider's breaker and the status board
// are told of it: written exactly once, when the reply ends, fails or the client leaves, by whoever holds
// the recording then.
//
// Counts read from the upstream's own events are put in the client format's convention first (Anthropic's
// input leaves the cached tokens out, the others' include them). The row goes under a fresh id, one a request
// whatever ids the upstream gives, with the answer's id beside it (`upstream_id`), so that a tool's own log
// of the same call finds it. With "Record requests" off (`enable_logging`) only failure rows are written; an
// answer converted from another format whose counts are all zero leaves no row, whole or, for any client but
// a Claude one, streamed. The serving provider's breaker counts what the row says when it is written
// (`ProviderOutcome`): an answer that broke after its start counts against the provider as an error status
// would, one whose client left counts nothing; the health row is written only when what it says changes, and
// only an answer that reached its end makes a provider other than the current one current.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index_view.h"
#include "proxy/forwarder.h"
#include "usage/request_log.h"

namespace quilvane::proxy {

/// The model a JSON body names ("model", Gemini's "modelVersion"); none where it names none or is no JSON.
std::optional<std::string> model_named_by(std::string_view body);

struct Recording {
  UsageLog* log = nullptr;
  UsageRecord base;
  bool written = false;
  /// What the upstream said it used, for the failure row of an answer that cannot be handed on.
  std::optional<TokenUsage> upstream_usage;
  /// The serving provider's breaker and health, told what the row says.
  std::shared_ptr<ProviderOutcome> outcome;
  /// The status board's tool rows, told the same.
  StatusBoard* board = nullptr;
  std::string provider_name;
  /// The request's log tag ("Claude", "Codex"), and the label its client format's usage lines carry.
  std::string tag;
  std::string_view usage_label;

  /// The recording for whoever writes the row now; this one then writes nothing.
  Recording take() {
    Recording taken = *this;
    written = true;
    return taken;
  }

  /// A whole answer's row is under the model the answer names, even where it names no usage.
  void name_model(const Json& answer);
  void name_model(JsonIndexView answer);

  /// A success row; an answer that names no usage is recorded with none. A whole converted answer whose
  /// counts are all zero (`skip_if_zero`) says nothing of what was used, and leaves no row.
  void write(std::optional<TokenUsage> usage, std::optional<std::uint64_t> first_token_ms,
             std::uint64_t latency_ms, bool skip_if_zero = false);

  /// A failure row, with what was used before it failed; `told`, what the proxy judged went wrong, where
  /// it judged it, for the window.
  void write_failure(std::string message, unsigned status, std::uint64_t latency_ms,
                     std::optional<TokenUsage> usage = std::nullopt,
                     std::optional<std::uint64_t> first_token_ms = std::nullopt,
                     std::optional<FailureTold> told = std::nullopt);

 private:
  void tell_status() const;
};

}  // namespace quilvane::proxy
