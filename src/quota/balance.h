// Account balances of pay-as-you-go vendors, read as usage items. The vendor comes from the base URL; each
// vendor's endpoint and the reading of its answer are a row of one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "model/provider.h"

namespace quilvane::quota {

enum class BalanceVendor {
  DeepSeek,
  StepFun,
  SiliconFlowChina,
  SiliconFlowInternational,
  OpenRouter,
  Novita,
  Unknown
};

/// The vendor whose API host (or a host below it) the base URL names.
BalanceVendor detect_balance_vendor(std::string_view base_url);
/// A member that is a number, or a text that reads whole as one.
std::optional<double> read_json_number(const Json& object, std::string_view key);
UsageResult balance_auth_failure_result(unsigned status);

/// A failure only when no answer came or its body could not be read; the vendor's own failures are results.
Task<Result<UsageResult>> query_provider_balance(std::string base_url, std::string api_key);

}  // namespace quilvane::quota
