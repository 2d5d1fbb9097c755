// Vendor balances against a fake vendor that checks the key.
#include "quota/balance.h"

#include <gtest/gtest.h>

#include "quota/quota_server.h"
#include "support/temp_home.h"

namespace quilvane::quota {
namespace {

using test::Exchange;
using test::Reply;

// Runs provider balance lookups from start to finish and compares the whole answer as JSON text,
// so field order, number form and omitted fields are checked too. A test registers what the fake
// server says for a path, then passes a vendor's real address to query, which waits for the lookup
// and flattens either outcome to one string. Registration has to come before the query, since the
// handler is what checks the key and supplies the body. The server also keeps the requests it
// received, which lets tests show that a lookup ended without sending one.
class Balance : public ::testing::Test {
 protected:
  test::TempHome home;
  test::QuotaServer server;

  std::string query(std::string base_url, std::string key = "bk") {
    auto answer = block_on(query_provider_balance(std::move(base_url), std::move(key)));
    return answer ? write_json(to_json(*answer)) : "error: " + answer.error().text();
  }
  static std::string unknown(std::string_view url) {
    // Doubled braces print as one in the format string, so the six after the placeholder close
    // params, errorTold and the outer object. The address goes through write_json because one
    // tested address holds a backslash that must be escaped.
    return R"({"success":false,"error":"Unknown balance provider","errorTold":{"kind":"quota_vendor_unknown",)" +
           fmt::format(R"("params":{{"address":{}}}}}}})", write_json(Json(std::string(url))));
  }
  void route(std::string path, std::string body) {
    server.on("GET " + path, [body](const Exchange& e) {
      if (*test::header_of(e, "Authorization") != "Bearer bk") return Reply{401, "{}"};
      return Reply{200, body};
    });
  }
};

TEST_F(Balance, EachVendorsAnswerBecomesItems) {
  // All three entries are invalid because is_available covers the whole account. The text "0.00"
  // is read as 0.0, a missing currency becomes CNY, and the bare 7 still gives an item, just
  // without remaining.
  route("/user/balance", R"({"is_available":false,"balance_infos":[{"currency":"CNY","total_balance":"0.00"},
                            {"total_balance":5},7]})");
  EXPECT_EQ(
      query("https://api.deepseek.com/v1"),
      R"({"success":true,"data":[{"planName":"CNY","isValid":false,"invalidMessage":"Insufficient balance",)"
      R"("remaining":0.0,"unit":"CNY"},{"planName":"CNY","isValid":false,"invalidMessage":"Insufficient )"
      R"(balance","remaining":5.0,"unit":"CNY"},{"planName":"CNY","isValid":false,"invalidMessage":)"
      R"("Insufficient balance","unit":"CNY"}]})");
  route("/v1/accounts", R"({"type":"x"})");
  EXPECT_EQ(
      query("https://api.stepfun.ai/v1"),
      R"({"success":true,"data":[{"planName":"StepFun","isValid":true,"remaining":0.0,"unit":"CNY"}]})");
  route("/v1/user/info", R"({"data":{"totalBalance":"12.5"}})");
  EXPECT_EQ(
      query("https://api.siliconflow.com/v1"),
      R"j({"success":true,"data":[{"planName":"SiliconFlow (EN)","isValid":true,"remaining":12.5,"unit":"USD"}]})j");
  // Remaining is total minus usage, 10 - 10 = 0, and zero already counts as no credits.
  route("/api/v1/credits", R"({"total_credits":10,"total_usage":10})");
  EXPECT_EQ(
      query("https://openrouter.ai/api/v1"),
      R"({"success":true,"data":[{"planName":"OpenRouter","isValid":false,"invalidMessage":"No credits )"
      R"(remaining","total":10.0,"used":10.0,"remaining":0.0,"unit":"USD"}]})");
  // The vendor's figure is divided by 10000: 12345 becomes 1.2345 USD. The mixed-case host is
  // still recognised.
  route("/v3/user/balance", R"({"availableBalance":12345})");
  EXPECT_EQ(
      query("https://API.Novita.AI/v3"),
      R"({"success":true,"data":[{"planName":"Novita AI","isValid":true,"remaining":1.2345,"unit":"USD"}]})");
}

TEST_F(Balance, RefusalsErrorsAndInputs) {
  route("/user/balance", "{}");
  EXPECT_EQ(
      query("https://api.deepseek.com", "other"),
      R"j({"success":false,"data":[{"isValid":false,"invalidMessage":"Authentication failed (HTTP 401 )j"
      R"j(Unauthorized)"}],"error":"Authentication failed (HTTP 401 Unauthorized)",)j"
      R"j("errorTold":{"kind":"upstream_refused_key","params":{"status":"401"}}})j");
  server.on("GET /v1/user/info", 429, "slow down");
  EXPECT_EQ(query("https://api.siliconflow.cn"),
            R"j({"success":false,"error":"API error (HTTP 429 Too Many Requests): slow down",)j"
            R"j("errorTold":{"kind":"http_status","params":{"status":"429"}}})j");
  server.on("GET /v1/user/info", 200, "<html>");
  const auto unreadable = block_on(query_provider_balance("https://api.siliconflow.cn", "bk"));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->error_told, failure_told(Told::QuotaAnswerUnexpected));
  EXPECT_EQ(
      query("https://api.deepseek.com", "  "),
      R"({"success":false,"error":"API key is empty","errorTold":{"kind":"quota_key_missing","params":{}}})");
  EXPECT_EQ(query("https://unknown.example"), unknown("https://unknown.example"));
  // The three are the 401, the 429 and the unreadable 200; the blank key and the unknown host end
  // before a request is sent.
  EXPECT_EQ(server.requests().size(), 3u);
}

// The vendor is the host the address names: a vendor's host anywhere else in it is another party's address,
// and that party's key never goes to the vendor.
TEST_F(Balance, TheVendorIsTheHostTheAddressNames) {
  route("/user/balance", R"({"balance_infos":[]})");
  // A subdomain such as eu.api.deepseek.com counts, but notapi.deepseek.com does not, as a match
  // has to begin at a dot or at the start of the host.
  const std::pair<std::string_view, BalanceVendor> cases[] = {
      {"HTTPS://API.SILICONFLOW.CN/x?api.deepseek.com", BalanceVendor::SiliconFlowChina},
      {"https://api.deepseek.com:443/v1", BalanceVendor::DeepSeek},
      {"https://eu.api.deepseek.com", BalanceVendor::DeepSeek},
      {"https://gateway.example/proxy/api.novita.ai/v3", BalanceVendor::Unknown},
      {"https://gateway.example/?to=api.deepseek.com", BalanceVendor::Unknown},
      {"https://gateway.example/#api.deepseek.com", BalanceVendor::Unknown},
      {"https://api.deepseek.com.gateway.example/v1", BalanceVendor::Unknown},
      {"https://notapi.deepseek.com/v1", BalanceVendor::Unknown},
      {"https://xopenrouter.ai/api", BalanceVendor::Unknown},
      {"https://api.deepseek.com@gateway.example/", BalanceVendor::Unknown},
      {"https://gateway.example\\@api.deepseek.com/", BalanceVendor::Unknown},
      {"api.deepseek.com", BalanceVendor::Unknown},
  };
  for (const auto& [url, vendor] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(detect_balance_vendor(url), vendor);
    // Only unknown addresses are queried, since a recognised one would send a request and break
    // the check below that the server saw none.
    if (vendor == BalanceVendor::Unknown) EXPECT_EQ(query(std::string(url)), unknown(url));
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quilvane::quota
