// Grok Build's credits, from the vendor's gRPC-web billing service. Its answer has no published schema, so
// the protobuf is walked generically and the figures picked by fixed rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

/// The billing query for Grok Build's own sign-in; an empty origin is reported, not sent anywhere.
Task<QuotaAnswer> query_grokbuild_subscription_quota(std::string billing_origin);
/// The billing query with a token; `auth_hint` follows the texts of rejected credentials.
Task<QuotaAnswer> query_grok_build_credits(std::string billing_origin, std::string access_token,
                                           std::string tool, std::string auth_hint);

/// A non-zero gRPC status as a result (rejected, generic, team) or a transient error text.
QuotaAnswer classify_grok_rpc_failure(std::int64_t code, std::string_view message, std::string_view tool,
                                      std::string_view auth_hint);
std::map<std::string, std::string> parse_grpc_web_trailers(std::string_view body);
std::string percent_decode_text(std::string_view text);

struct FloatField {
  std::vector<std::uint64_t> path;
  float value = 0;
  std::uint64_t order = 0;
};
struct VarintField {
  std::vector<std::uint64_t> path;
  std::uint64_t value = 0;
};
struct ProtobufSink {
  std::vector<FloatField> floats;
  std::vector<VarintField> varints;
};
std::uint64_t walk_protobuf_fields(std::string_view message, int depth,
                                   const std::vector<std::uint64_t>& parent, std::uint64_t order,
                                   ProtobufSink& sink);

struct GrokBillingUsage {
  double percent = 0;
  std::optional<std::int64_t> reset_at;  ///< Unix seconds.
};
Result<GrokBillingUsage, std::string> extract_grok_billing_usage(std::string_view body, std::int64_t now);

/// The origin the billing query may go to: https, or a loopback host inside a test home.
Result<std::string, std::string> checked_billing_origin(std::string_view origin);

}  // namespace quilvane::quota
