// Reading the token usage of an answer in the format the client receives it: a whole body, or the events
// of a stream as they pass.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "convert/sse.h"
#include "usage/request_log.h"

namespace quilvane::proxy {

/// The wire format of what a route's client speaks.
enum class ClientFormat { Anthropic, Responses, Chat, Gemini };

/// None when the body carries no usage in that format.
std::optional<TokenUsage> usage_from_body(ClientFormat format, const Json& body);

/// Watches a stream's bytes without holding more than one event.
class StreamUsageReader {
 public:
  explicit StreamUsageReader(ClientFormat format) : format_(format) {}

  void feed(std::string_view bytes);
  /// What the events said so far; none when no event carried usage.
  const std::optional<TokenUsage>& usage() const { return usage_; }

 private:
  void handle_event(const Json& data);

  ClientFormat format_;
  SseReader reader_;
  std::optional<TokenUsage> usage_;
};

}  // namespace quilvane::proxy
