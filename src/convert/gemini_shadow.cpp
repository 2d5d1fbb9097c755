#include "convert/gemini_shadow.h"

#include <algorithm>

#include "base/crypto.h"

namespace quilvane {
namespace {

std::string key_of(std::string_view provider_id, std::string_view session_id) {
  std::string key(provider_id);
  key.push_back('\0');
  key.append(session_id);
  return key;
}

}  // namespace

std::string synth_gemini_tool_call_id() { return std::string(kSyntheticToolIdPrefix) + new_uuid_simple(); }

GeminiShadowSnapshot GeminiShadowStore::snapshot(const Key& key, std::string_view provider_id,
                                                 std::string_view session_id) const {
  GeminiShadowSnapshot copy{std::string(provider_id), std::string(session_id), {}};
  const auto& turns = sessions_.at(key);
  copy.turns.assign(turns.begin(), turns.end());
  return copy;
}

void GeminiShadowStore::touch(const Key& key) {
  if (const auto found = std::ranges::find(order_, key); found != order_.end()) order_.erase(found);
  order_.push_back(key);
}

std::optional<GeminiShadowSnapshot> GeminiShadowStore::get_shadow_session(std::string_view provider_id,
                                                                          std::string_view session_id) {
  const Key key = key_of(provider_id, session_id);
  const std::lock_guard lock(mutex_);
  if (!sessions_.contains(key)) return std::nullopt;
  GeminiShadowSnapshot copy = snapshot(key, provider_id, session_id);
  touch(key);
  return copy;
}

GeminiShadowSnapshot GeminiShadowStore::record_shadow_turn(std::string_view provider_id,
                                                           std::string_view session_id, Json content,
                                                           std::vector<GeminiShadowToolCall> tool_calls) {
  const Key key = key_of(provider_id, session_id);
  GeminiShadowTurn turn{std::move(content), std::move(tool_calls)};
  const std::lock_guard lock(mutex_);
  touch(key);
  auto& turns = sessions_[key];
  turns.push_back(std::move(turn));
  while (turns.size() > max_turns_) turns.pop_front();
  GeminiShadowSnapshot copy = snapshot(key, provider_id, session_id);
  while (sessions_.size() > max_sessions_ && !order_.empty()) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  return copy;
}

}  // namespace quilvane
