// Repairs of a request that an Anthropic upstream refused over its extended-thinking content: the history's
// thinking blocks and signatures removed, or a thinking budget below the upstream's minimum raised. Each
// comes with the test of the upstream's message that calls for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "model/proxy_config.h"

namespace quilvane::proxy {

struct SignatureRectifyResult {
  std::uint64_t thinking_blocks_removed = 0;
  std::uint64_t redacted_thinking_blocks_removed = 0;
  std::uint64_t signature_fields_removed = 0;
  bool changed = false;
};

struct BudgetRectifySnapshot {
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> thinking_type;
  std::optional<std::uint64_t> thinking_budget_tokens;

  bool operator==(const BudgetRectifySnapshot&) const = default;
  /// "BudgetRectifySnapshot { max_tokens: Some(4096), thinking_type: Some("enabled"), ... }".
  std::string printed() const;
};

struct BudgetRectifyResult {
  BudgetRectifySnapshot before;
  BudgetRectifySnapshot after;
  bool changed = false;
};

bool should_rectify_thinking_signature(const std::optional<std::string>& message,
                                       const RectifierConfig& config);
SignatureRectifyResult rectify_thinking_signature(Json& body);
bool should_rectify_thinking_budget(const std::optional<std::string>& message, const RectifierConfig& config);
BudgetRectifyResult rectify_thinking_budget(Json& body);
BudgetRectifySnapshot budget_rectify_snapshot(const Json& body);

}  // namespace quilvane::proxy
