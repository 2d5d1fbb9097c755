// The Gemini turns that an Anthropic client never sees in full: each recent assistant turn with its thought
// signatures, per provider and client session, so that the next request can carry the signatures back.
// Held in memory for the life of the proxy; the least recently used sessions make way for new ones.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace quilvane {

inline constexpr std::string_view kSyntheticToolIdPrefix = "gemini_synth_";

struct GeminiShadowToolCall {
  std::optional<std::string> id;
  std::string name;
  Json args;
  std::optional<std::string> thought_signature;
};

struct GeminiShadowTurn {
  Json content;  ///< {"parts": [...]} with the signatures
  std::vector<GeminiShadowToolCall> tool_calls;
};

struct GeminiShadowSnapshot {
  std::string provider_id;
  std::string session_id;
  std::vector<GeminiShadowTurn> turns;  ///< oldest first
};

class GeminiShadowStore {
 public:
  explicit GeminiShadowStore(std::size_t max_sessions = 200, std::size_t max_turns_per_session = 64)
      : max_sessions_(max_sessions), max_turns_(max_turns_per_session) {}

  /// A copy of the session's turns; a hit makes the session the most recently used.
  std::optional<GeminiShadowSnapshot> get_shadow_session(std::string_view provider_id,
                                                         std::string_view session_id);
  /// Appends a turn, dropping the oldest beyond the limit and the least recently used sessions.
  GeminiShadowSnapshot record_shadow_turn(std::string_view provider_id, std::string_view session_id,
                                          Json content, std::vector<GeminiShadowToolCall> tool_calls);

 private:
  using Key = std::string;  // provider id, a NUL byte, session id
  GeminiShadowSnapshot snapshot(const Key& key, std::string_view provider_id,
                                std::string_view session_id) const;
  void touch(const Key& key);

  const std::size_t max_sessions_;
  const std::size_t max_turns_;
  std::mutex mutex_;
  std::deque<Key> order_;  // least recently used first
  std::unordered_map<Key, std::deque<GeminiShadowTurn>> sessions_;
};

/// "gemini_synth_" and a random UUID's 32 hexadecimal digits.
std::string synth_gemini_tool_call_id();
inline bool is_synthetic_tool_id(std::string_view id) { return id.starts_with(kSyntheticToolIdPrefix); }

}  // namespace quilvane
