// Coding-plan quotas of each vendor, against a fake vendor that checks what the real one checks: the key in
// its place and, for Volcengine, the signature recomputed from the request it received.
#include "quota/coding_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/text.h"
#include "quota/quota_server.h"
#include "quota/volcengine.h"
#include "support/temp_home.h"

namespace quilvane::quota {
namespace {

using test::Exchange;
using test::header_of;
using test::Reply;
using ::testing::HasSubstr;

// An independent signer, written from the vendor's scheme with OpenSSL alone.
std::string hmac(std::string_view key, std::string_view data) {
  // EVP_MAX_MD_SIZE has room for the largest digest, and size then says how much was filled, 32
  // bytes for SHA-256. The result stays raw bytes, not hex, because check_signature passes it on
  // as the key of the next HMAC.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}
std::string hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned char so that bytes from 0x80 up print as two digits, 0xe3 as e3,
  // instead of as a negative number; 02 keeps the leading zero, 0x0a as 0a.
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
std::string sha(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(out), size));
}

/// What the vendor would say of the request: empty when the signature is right.
std::string check_signature(const Exchange& exchange, std::string_view secret) {
  const auto* date = header_of(exchange, "X-Date");
  const auto* hash = header_of(exchange, "X-Content-Sha256");
  const auto* auth = header_of(exchange, "Authorization");
  const auto* host = header_of(exchange, "Host");
  const auto* type = header_of(exchange, "Content-Type");
  if (!date || !hash || !auth || !host || !type) return "headers missing";
  if (*hash != sha(exchange.body)) return "payload hash";
  const std::string query = exchange.target.substr(exchange.target.find('?') + 1);
  // The 7 is the length of "Region=". In Action=GetAFPUsage&Region=cn-shanghai&Version=2024-01-01
  // it starts at 19 and the next & is at 37, so 37 - 19 - 7 = 11 characters are taken from 26. The
  // region is used as it stands in the query, without decoding.
  const auto region_at = query.find("Region=");
  const std::string region = query.substr(region_at + 7, query.find('&', region_at) - region_at - 7);
  const std::string day = date->substr(0, 8);
  // The signature covers these exact bytes, so the header lines have to keep the same order as the
  // signed-headers list after them, with an empty line between. The query goes in as received, so
  // a client that signed one text and sent another fails here.
  const std::string canonical = fmt::format(
      "POST\n/\n{}\nhost:{}\nx-date:{}\nx-content-sha256:{}\ncontent-type:{}\n\n"
      "host;x-date;x-content-sha256;content-type\n{}",
      query, *host, *date, *hash, *type, *hash);
  const std::string scope = day + "/" + region + "/ark/request";
  const std::string to_sign = "HMAC-SHA256\n" + *date + "\n" + scope + "\n" + sha(canonical);
  // Each HMAC keys the next with its raw output, starting from the secret, over the same four
  // parts that scope joins with slashes. For the date 20231114T221320Z the day is 20231114. The
  // resulting key therefore holds for one day and one region.
  const std::string key = hmac(hmac(hmac(hmac(secret, day), region), "ark"), "request");
  const std::string expected = fmt::format(
      "HMAC-SHA256 Credential=AKID/{}, SignedHeaders=host;x-date;x-content-sha256;content-type, Signature={}",
      scope, hex(hmac(key, to_sign)));
  return *auth == expected ? "" : "signature";
}

class CodingPlan : public ::testing::Test {
 protected:
  test::TempHome home;
  test::QuotaServer server;

  // Failure has two layers: the result itself may hold an error, or it may hold an answer whose
  // success is false. Refusals, unreadable bodies and missing input come back as the second kind,
  // with error and error_told filled.
  QuotaAnswer query(CodingPlanRequest request) {
    return block_on(query_coding_plan_quota(std::move(request)));
  }
  static std::string tiers(const SubscriptionQuota& quota) { return write_json(to_json(quota.tiers)); }
};

TEST_F(CodingPlan, EachVendorIsAskedWithItsKeyInItsPlace) {
  server.on("GET /coding/v1/usages", [](const Exchange& e) {
    // The key is given with a leading space and has to arrive with it, hence the two spaces after
    // Bearer.
    if (*header_of(e, "Authorization") != "Bearer  sk-kimi") return Reply{401, "{}"};
    // Utilization is the used share: (200 - 50) / 200 = 75%. A limit of 0 gives 0 rather than a
    // division by zero, and 20 remaining of 10 is held at 0 rather than going negative. The
    // top-level usage becomes weekly_limit and is listed last.
    return Reply{200, R"({"usage":{"limit":"200","remaining":50,"resetTime":1700000000},
                         "limits":[{"detail":{"limit":0}},{"detail":{"limit":10,"remaining":20}}]})"};
  });
  auto kimi = query({.base_url = "https://api.kimi.com/coding/v1", .api_key = " sk-kimi"});
  ASSERT_TRUE(kimi && kimi->success) << (kimi ? kimi->error.value_or("") : kimi.error().text());
  EXPECT_EQ(tiers(*kimi),
            R"([{"name":"five_hour","utilization":0.0,"resetsAt":null},)"
            R"({"name":"five_hour","utilization":0.0,"resetsAt":null},)"
            R"({"name":"weekly_limit","utilization":75.0,"resetsAt":"2023-11-14T22:13:20+00:00"}])");

  server.on("GET /api/monitor/usage/quota/limit", [](const Exchange& e) {
    // The route is registered without a query, so both the personal and the team request reach
    // this handler, and the ending tells them apart.
    const bool team = e.target.ends_with("?type=2");
    if (*header_of(e, "Authorization") != "zk" || *header_of(e, "Accept-Language") != "en-US,en")
      return Reply{403, ""};
    if (team &&
        (*header_of(e, "bigmodel-organization") != "org" || *header_of(e, "bigmodel-project") != "proj"))
      return Reply{403, ""};
    // The type is matched without regard to case and OTHER is dropped. Both remaining entries have
    // unit 3, yet the first becomes five_hour and the second weekly_limit. nextResetTime is in
    // milliseconds, where the Kimi answer above used seconds.
    return Reply{200, R"({"success":true,"data":{"level":"pro","limits":[
      {"type":"tokens_limit","unit":3,"percentage":10,"nextResetTime":1700000000000},
      {"type":"TOKENS_LIMIT","unit":3,"percentage":20},{"type":"OTHER","unit":6,"percentage":99}]}})"};
  });
  auto zhipu = query({.base_url = "https://open.bigmodel.cn/api/anthropic", .api_key = "zk"});
  ASSERT_TRUE(zhipu && zhipu->success);
  EXPECT_EQ(zhipu->credential_message, "pro");
  EXPECT_EQ(tiers(*zhipu),
            R"([{"name":"five_hour","utilization":10.0,"resetsAt":"2023-11-14T22:13:20+00:00"},)"
            R"({"name":"weekly_limit","utilization":20.0,"resetsAt":null}])");
  // The named provider wins over the address, which alone would mean Kimi, and its case does not
  // matter. The organization is trimmed, as the handler compares it with "org".
  auto team = query({.base_url = "https://api.kimi.com/coding",
                     .api_key = "zk",
                     .coding_plan_provider = "ZHIPU_TEAM",
                     .team_organization_id = " org ",
                     .team_project_id = "proj"});
  EXPECT_TRUE(team && team->success);
  EXPECT_EQ(query({.base_url = "x",
                   .api_key = "zk",
                   .coding_plan_provider = "zhipu_team",
                   .team_organization_id = " "})
                ->error,
            "Zhipu team plan needs the API key + organization ID + project ID");

  server.on("GET /v1/api/openplatform/coding_plan/remains", [](const Exchange& e) {
    if (*header_of(e, "Authorization") != "Bearer mk") return Reply{401, ""};
    // Utilization is 100 minus the remaining percentage, 100 - 70 = 30. The entry without numbers
    // adds no tier, and neither does the weekly window with status 0.
    return Reply{200, R"({"base_resp":{"status_code":0},"model_remains":[{"model_name":"General"},
      {"model_name":"general","current_interval_remaining_percent":70,"current_weekly_status":0}]})"};
  });
  auto minimax = query({.base_url = "https://api.minimaxi.com/anthropic", .api_key = "mk"});
  EXPECT_EQ(tiers(*minimax), R"([{"name":"five_hour","utilization":30.0,"resetsAt":null}])");

  // usage_percentage is a fraction sent as text, so "0.25" becomes 25.0, while "soon" shows that
  // resets_at can be passed on unparsed.
  server.on("GET /zenmux/usage", 200,
            R"({"success":true,"data":{"plan":{"tier":"Pro"},"account_status":"active",
    "quota_5_hour":{"usage_percentage":"0.25","used_value_usd":1.5,"max_value_usd":6,"resets_at":"soon"}}})");
  auto zenmux = query({.base_url = server.url("/zenmux/usage"), .api_key = "k"});
  EXPECT_EQ(zenmux->credential_message, "Pro (active)");
  EXPECT_EQ(
      tiers(*zenmux),
      R"([{"name":"five_hour","utilization":25.0,"resetsAt":"soon","usedValueUsd":1.5,"maxValueUsd":6.0}])");

  server.on("GET /zen/go/v1/usage", 403, "{}");
  auto go = query({.base_url = "https://opencode.ai/zen/go/v1", .api_key = "k"});
  // A 403 from this vendor is read as a key that was accepted but has no subscription, so the
  // status stays Valid; for Kimi the next test expects Expired for the same code.
  EXPECT_EQ(go->credential_status, CredentialStatus::Valid);
  EXPECT_EQ(go->error, "API key is valid but has no OpenCode Go subscription (HTTP 403)");
  EXPECT_EQ(go->error_told, failure_told(Told::QuotaNotSubscribed));
}

// Each failure keeps the vendor's or the core's words for the details and is told as a kind the window words.
TEST_F(CodingPlan, RefusalsFailuresAndMissingInput) {
  server.on("GET /coding/v1/usages", 403, "");
  auto refused = query({.base_url = "https://api.kimi.com/coding", .api_key = "k"});
  EXPECT_EQ(refused->credential_status, CredentialStatus::Expired);
  EXPECT_EQ(refused->credential_message, "Invalid API key");
  EXPECT_EQ(refused->error, "Authentication failed (HTTP 403 Forbidden)");
  EXPECT_EQ(refused->error_told, failure_told(Told::UpstreamRefusedKey, {"403"}));
  // A status of 0 marks a case that has to fail before a request is made: no route is set for it
  // and queried_at has to be empty. error is matched as a part of the text, which lets the parse
  // case leave out what follows the colon.
  struct Case {
    std::string_view why;
    unsigned status;
    std::string_view body;
    CodingPlanRequest request;
    std::string error;
    FailureTold told;
  };
  const std::string kimi = "https://api.kimi.com/coding";
  const Case cases[] = {
      {"a server failure",
       500,
       "oops",
       {.base_url = kimi, .api_key = "k"},
       "API error (HTTP 500 Internal Server Error): oops",
       failure_told(Told::HttpStatus, {"500"})},
      {"an answer that is no JSON",
       200,
       "not json",
       {.base_url = kimi, .api_key = "k"},
       "Failed to parse response: ",
       failure_told(Told::QuotaAnswerUnexpected)},
      {"the vendor's own error",
       200,
       R"({"success":false,"msg":"paused"})",
       {.base_url = "https://open.bigmodel.cn/api/anthropic", .api_key = "k"},
       "API error: paused",
       failure_told(Told::QuotaVendorError)},
      {"no key",
       0,
       "",
       {.base_url = kimi, .api_key = "  "},
       "API key is empty",
       failure_told(Told::QuotaKeyMissing)},
      {"no vendor it knows",
       0,
       "",
       {.base_url = "https://unknown.example", .api_key = "k"},
       "Unknown coding plan provider",
       failure_told(Told::QuotaVendorUnknown, {"https://unknown.example"})},
      {"Volcengine without its AccessKey",
       0,
       "",
       {.base_url = "https://ark.cn-beijing.volces.com/api/coding", .api_key = "k"},
       "Volcengine usage query needs the account AccessKey ID + Secret (not the inference API key)",
       failure_told(Told::QuotaKeyMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.status) {
      // Both vendors' routes get the case's answer, as a case may ask either one. Registering
      // again replaces the answer of the case before.
      server.on("GET /coding/v1/usages", c.status, std::string(c.body));
      server.on("GET /api/monitor/usage/quota/limit", c.status, std::string(c.body));
    }
    const auto answer = query(c.request);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer->success);
    EXPECT_THAT(answer->error.value_or(""), HasSubstr(c.error));
    EXPECT_EQ(answer->error_told, c.told);
    if (!c.status) EXPECT_FALSE(answer->queried_at);
  }
}

// The key goes to the vendor's own host, so the vendor is the host the address names (or one below it):
// its name in another party's path, query, user info or a longer host is not it.
TEST_F(CodingPlan, TheVendorIsTheHostTheAddressNames) {
  // The path counts too: /coding/v1 is Kimi's while /codingx is not, so coding has to be a whole
  // segment.
  const std::pair<std::string_view, std::optional<CodingPlanVendor>> cases[] = {
      {"https://API.KIMI.COM/coding/v1", CodingPlanVendor::Kimi},
      {"https://api.kimi.com/codingx", std::nullopt},
      {"https://gateway.example/api.kimi.com/coding", std::nullopt},
      {"https://gateway.example/?u=https://api.kimi.com/coding", std::nullopt},
      {"https://api.kimi.com.gateway.example/coding", std::nullopt},
      {"https://api.kimi.com@gateway.example/coding", std::nullopt},
      {"https://open.bigmodel.cn/api/anthropic", CodingPlanVendor::ZhipuChina},
      {"https://gateway.example/open.bigmodel.cn", std::nullopt},
      {"https://notbigmodel.cn/api", std::nullopt},
      {"https://api.z.ai/api/anthropic", CodingPlanVendor::ZhipuInternational},
      {"https://gateway.example/#api.z.ai", std::nullopt},
      {"https://api.minimaxi.com/anthropic", CodingPlanVendor::MiniMaxChina},
      {"https://api.minimax.io.gateway.example/", std::nullopt},
      {"https://opencode.ai/zen/go/v1", CodingPlanVendor::OpenCodeGo},
      {"https://gateway.example/opencode.ai/zen/go", std::nullopt},
      {"https://ark.cn-beijing.volces.com/api/plan", CodingPlanVendor::Volcengine},
      {"https://gateway.example/volces.com/api/coding", std::nullopt},
  };
  for (const auto& [url, vendor] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(detect_coding_plan_vendor(url), vendor);
    if (!vendor)
      EXPECT_EQ(query({.base_url = std::string(url), .api_key = "k"})->error, "Unknown coding plan provider");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CodingPlan, VolcengineSignsEachCallAndFallsBack) {
  std::vector<std::string> verdicts;
  server.on("POST /", [&](const Exchange& e) {
    verdicts.push_back(check_signature(e, "secret-key"));
    if (!verdicts.back().empty())
      return Reply{200, R"({"ResponseMetadata":{"Error":{"Code":"SignatureDoesNotMatch","Message":"no"}}})"};
    // A busy first action is no refusal of the credentials, so the query goes on to the second
    // action, whose answer is used.
    if (e.target.find("Action=GetAFPUsage") != std::string::npos)
      return Reply{200, R"({"ResponseMetadata":{"Error":{"Code":"InternalError","Message":"busy"}}})"};
    // The second answer mixes field names and forms: Level or Type, Percent or UsedPercent, text
    // or number. A level with no matching tier, here year, is left out.
    return Reply{200, R"({"Result":{"QuotaUsage":[{"Level":"5H","Percent":"12.5","ResetTimestamp":1700000000},
      {"Type":"weekly","UsedPercent":3},{"Level":"year","Percent":1}]}})"};
  });
  // The region comes from the host, and the access key ID is trimmed, or it would not match the
  // AKID in check_signature. The inference key has no part in the signature.
  auto answer = query({.base_url = "https://ark.cn-shanghai.volces.com/api/coding/v3",
                       .api_key = "inference-key",
                       .access_key_id = " AKID ",
                       .secret_access_key = "secret-key"});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(verdicts, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(answer->success) << answer->error.value_or("");
  EXPECT_EQ(answer->credential_message, "Coding Plan");
  EXPECT_EQ(tiers(*answer),
            R"([{"name":"five_hour","utilization":12.5,"resetsAt":"2023-11-14T22:13:20+00:00"},)"
            R"({"name":"weekly_limit","utilization":3.0,"resetsAt":null}])");
  for (const auto& request : server.requests()) {
    EXPECT_THAT(request.target, HasSubstr("&Region=cn-shanghai&Version=2024-01-01"));
    EXPECT_EQ(request.body.find("secret-key"), std::string::npos);
  }

  // A wrong secret: refused at the first action, the second is never called.
  const std::size_t before = server.requests().size();
  auto refused = query({.base_url = "https://ark.cn-beijing.volces.com/api/plan",
                        .access_key_id = "AKID",
                        .secret_access_key = "wrong"});
  EXPECT_EQ(refused->credential_status, CredentialStatus::Expired);
  EXPECT_THAT(refused->error.value_or(""),
              HasSubstr("Authentication failed (SignatureDoesNotMatch): no. Check"));
  EXPECT_EQ(refused->error_told, failure_told(Told::QuotaCredentialsRefused));
  EXPECT_EQ(server.requests().size(), before + 1);
}

// A fixed time keeps the authorization repeatable; 1700000000 seconds is 22:13:20 UTC on 14
// November 2023. Changing only the region has to change the signature, since the region enters
// both the scope and the signing key.
TEST(Volcengine, SignatureAndQueryAreStable) {
  const Timestamp time{std::chrono::seconds(1700000000)};
  const auto a =
      sign_hmac_quota_request("AK", "SK", "cn-beijing", "open.volcengineapi.com", "Action=X", "", time);
  EXPECT_EQ(a.x_date, "20231114T221320Z");
  EXPECT_EQ(a.payload_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(a.authorization,
            sign_hmac_quota_request("AK", "SK", "cn-beijing", "open.volcengineapi.com", "Action=X", "", time)
                .authorization);
  EXPECT_NE(a.authorization,
            sign_hmac_quota_request("AK", "SK", "cn-shanghai", "open.volcengineapi.com", "Action=X", "", time)
                .authorization);
  // A space has to become %20 rather than +, and the parameters stand in alphabetical order.
  EXPECT_EQ(volcengine_canonical_query("GetCodingPlanUsage", "cn beijing"),
            "Action=GetCodingPlanUsage&Region=cn%20beijing&Version=2024-01-01");
  EXPECT_EQ(volcengine_region_from_url("https://ark.ap-southeast-1.volces.com/api/coding"), "ap-southeast-1");
  // Neither the upper-case CN-NORTH in the host nor cn-x in the path is taken; the region falls
  // back to cn-beijing.
  EXPECT_EQ(volcengine_region_from_url("https://ark.CN-NORTH.volces.com/cn-x/api"), "cn-beijing");
}

}  // namespace
}  // namespace quilvane::quota
