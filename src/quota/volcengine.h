// Volcengine's coding-plan usage, read through its account OpenAPI with a signed request (the access key
// pair, never the inference key), trying the Agent Plan's action first and then the Coding Plan's.
#pragma once

#include <string>
#include <string_view>

#include "base/async.h"
#include "base/time.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

struct SignedHeaders {
  std::string authorization;
  std::string x_date;
  std::string payload_hash;
};

/// The vendor's HMAC-SHA256 signature of a POST to "/" with this query and body, at `time`.
SignedHeaders sign_hmac_quota_request(std::string_view access_key_id, std::string_view secret_access_key,
                                      std::string_view region, std::string_view host, std::string_view query,
                                      std::string_view body, Timestamp time);

std::string volcengine_region_from_url(std::string_view base_url);
std::string volcengine_canonical_query(std::string_view action, std::string_view region);
std::vector<QuotaTier> parse_afp_usage_windows(const Json& result);
std::vector<QuotaTier> parse_coding_plan_usage_windows(const Json& result);

Task<QuotaAnswer> query_volcengine_coding_plan(std::string base_url, std::string access_key_id,
                                               std::string secret_access_key);

}  // namespace quilvane::quota
