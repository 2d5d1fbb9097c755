// Subscription quotas from credentials written as each tool writes them, against a fake vendor as strict as
// the real one about the token and headers it is sent.
#include "quota/subscription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time.h"
#include "platform/environment.h"
#include "quota/grok_billing.h"
#include "quota/quota_server.h"
#include "settings/tool_paths.h"
#include "support/temp_home.h"
#include "tools/claude/credentials.h"

namespace quilvane::quota {
namespace {

using test::Exchange;
using test::header_of;
using test::Reply;
using ::testing::HasSubstr;

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
std::string length_field(int number, std::string_view payload) {
  return varint((number << 3) | 2) + varint(payload.size()) + std::string(payload);
}
std::string float_field(int number, float value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return varint((number << 3) | 5) + bytes;
}
std::string varint_field(int number, std::uint64_t value) { return varint(number << 3) + varint(value); }
std::string frame(unsigned char flags, std::string_view payload) {
  std::string out(1, static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  return out + std::string(payload);
}

bool bearer_is(const Exchange& exchange, std::string_view token) {
  const auto* value = header_of(exchange, "Authorization");
  return value && *value == "Bearer " + std::string(token);
}

class Subscription : public ::testing::Test {
 protected:
  test::TempHome home;
  test::QuotaServer server;

  SubscriptionQuota quota(std::string tool, SubscriptionOptions options = {}) {
    auto answer = block_on(query_subscription_quota(std::move(tool), std::move(options)));
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(SubscriptionQuota{});
  }
  static std::string iso(std::int64_t seconds) { return *unix_seconds_to_rfc3339(seconds); }
};

TEST_F(Subscription, CodexWindowsFromTheChatGptUsageEndpoint) {
  home.write(get_codex_auth_path(), fmt::format(R"({{"auth_mode":"chatgpt","last_refresh":"{}",
    "tokens":{{"access_token":"tok-codex","account_id":"acc-1","refresh_token":"r","id_token":"i"}}}})",
                                                iso(now_unix_seconds() - 3600)));
  server.on("GET /backend-api/wham/usage", [](const Exchange& exchange) {
    const auto* account = header_of(exchange, "ChatGPT-Account-Id");
    if (!bearer_is(exchange, "tok-codex") || !account || *account != "acc-1" ||
        *header_of(exchange, "User-Agent") != "codex-cli")
      return Reply{401, R"({"detail":"bad token"})"};
    return Reply{200, R"({"plan_type":"plus","rate_limit":{
      "primary_window":{"used_percent":12.5,"limit_window_seconds":18000,"reset_at":1700000000},
      "secondary_window":{"used_percent":140,"limit_window_seconds":7200}}})"};
  });
  const auto answer = quota("codex");
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(write_json(to_json(answer.tiers)),
            R"([{"name":"five_hour","utilization":12.5,"resetsAt":"2023-11-14T22:13:20+00:00"},)"
            R"({"name":"2_hour","utilization":140.0,"resetsAt":null}])");
  EXPECT_EQ(answer.credential_status, CredentialStatus::Valid);
  EXPECT_TRUE(answer.queried_at);

  server.on("GET /backend-api/wham/usage", 500, "oops");
  const auto failed = quota("codex");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.credential_status, CredentialStatus::Valid);
  EXPECT_EQ(failed.error, "API error (HTTP 500 Internal Server Error): oops");
  EXPECT_EQ(failed.error_told, failure_told(Told::HttpStatus, {"500"}));
}

TEST_F(Subscription, CodexStaleTokenAndMissingOrOtherModes) {
  EXPECT_EQ(write_json(to_json(quota("codex"))),
            R"({"tool":"codex","credentialStatus":"not_found","credentialMessage":null,"success":false,)"
            R"("tiers":[],"extraUsage":null,"error":null,"queriedAt":null})");
  home.write(get_codex_auth_path(), R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk"})");
  EXPECT_EQ(quota("codex").credential_status, CredentialStatus::NotFound);

  home.write(get_codex_auth_path(), R"({"auth_mode":"chatgpt","tokens":{"access_token":""}})");
  EXPECT_EQ(quota("codex").error, "access_token is empty or missing");

  // Nine days since the last refresh: still asked, and a refusal reads as the stale token.
  home.write(get_codex_auth_path(), fmt::format(R"({{"auth_mode":"chatgpt","last_refresh":"{}",
    "tokens":{{"access_token":"old"}}}})",
                                                iso(now_unix_seconds() - 9 * 86400)));
  server.on("GET /backend-api/wham/usage", 401, "{}");
  const auto stale = quota("codex");
  EXPECT_EQ(stale.credential_status, CredentialStatus::Expired);
  EXPECT_EQ(stale.error, "Codex token may be stale (>8 days since last refresh)");
  server.on("GET /backend-api/wham/usage", 200, R"({"rate_limit":null})");
  EXPECT_TRUE(quota("codex").success);  // a stale token that still works is shown as working
}

TEST_F(Subscription, ClaudeWindowsInTheirOrderWithExtraUsage) {
  home.write(get_claude_config_dir() / ".credentials.json",
             fmt::format(R"({{"claudeAiOauth":{{"accessToken":"tok-claude","refreshToken":"r","expiresAt":{},
               "scopes":["user:inference"],"subscriptionType":"max"}}}})",
                         (now_unix_seconds() + 3600) * 1000));
  server.on("GET /api/oauth/usage", [](const Exchange& exchange) {
    const auto* beta = header_of(exchange, "anthropic-beta");
    if (!bearer_is(exchange, "tok-claude") || !beta || *beta != "oauth-2025-04-20") return Reply{403, "{}"};
    return Reply{200, R"({"seven_day":{"utilization":40,"resets_at":"2025-01-08T00:00:00Z"},
      "five_hour":{"utilization":12,"resets_at":null},"seven_day_opus":null,"other":{"utilization":3},
      "broken":{"utilization":"3"},"extra_usage":{"is_enabled":true}})"};
  });
  const auto answer = quota("claude");
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  std::vector<std::string> names;
  for (const auto& tier : answer.tiers) names.push_back(tier.name);
  EXPECT_EQ(names, (std::vector<std::string>{"five_hour", "seven_day", "other"}));
  EXPECT_EQ(
      write_json(to_json(answer.extra_usage)),
      R"({"isEnabled":true,"monthlyLimit":null,"usedCredits":null,"utilization":null,"currency":null})");

  // An expired entry whose token is refused: the expiry, not the refusal.
  home.write(get_claude_config_dir() / ".credentials.json",
             R"({"claudeAiOauth":{"accessToken":"old","expiresAt":1700000000}})");
  EXPECT_EQ(quota("claude").error, "OAuth token has expired");
  home.write(get_claude_config_dir() / ".credentials.json", R"({"claudeAiOauth":{"expiresAt":1}})");
  EXPECT_EQ(quota("claude").error, "accessToken is empty or missing");
  EXPECT_EQ(quota("Claude").credential_status, CredentialStatus::NotFound);
}

TEST(ClaudeCredentials, ExpiryInSecondsOrMillisecondsOrText) {
  EXPECT_TRUE(tools::claude::claude_oauth_entry_expired(Json(1700000000)));
  EXPECT_TRUE(tools::claude::claude_oauth_entry_expired(Json(1700000000000)));
  EXPECT_TRUE(tools::claude::claude_oauth_entry_expired(Json("2020-01-01T00:00:00")));
  EXPECT_FALSE(tools::claude::claude_oauth_entry_expired(Json(-5)));
  EXPECT_FALSE(tools::claude::claude_oauth_entry_expired(Json(1.5e12)));
  EXPECT_FALSE(tools::claude::claude_oauth_entry_expired(Json("soon")));
}

TEST_F(Subscription, GeminiBucketsAndTheRefreshThroughTheInstalledCli) {
  // A Gemini CLI on PATH, whose code names its OAuth client as the real one does.
  home.write("cli/bundle/gemini.js", "#!/usr/bin/env node\n");
  home.write("cli/bundle/chunk-A.js",
             R"(var OAUTH_CLIENT_ID = "1234-client.example"; var OAUTH_CLIENT_SECRET = "shh-secret";)");
  chmod((home / "cli/bundle/gemini.js").c_str(), 0755);
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_symlink(home / "cli/bundle/gemini.js", home / "bin/gemini");
  const std::string path = get_env("PATH").value_or("");
  setenv("PATH", ((home / "bin").string() + ":" + path).c_str(), 1);

  home.write(
      get_gemini_dir() / "oauth_creds.json",
      R"({"access_token":"stale","refresh_token":"refresh-1","expiry_date":1000,"token_type":"Bearer"})");
  server.on("POST /token", [](const Exchange& exchange) {
    if (exchange.body !=
        "client_id=1234-client.example&client_secret=shh-secret&refresh_token=refresh-1&"
        "grant_type=refresh_token")
      return Reply{400, R"({"error":"invalid_client"})"};
    return Reply{200, R"({"access_token":"fresh","expires_in":3599})"};
  });
  server.on("POST /v1internal:loadCodeAssist", [](const Exchange& exchange) {
    if (!bearer_is(exchange, "fresh") ||
        exchange.body != R"({"metadata":{"ideType":"GEMINI_CLI","pluginType":"GEMINI"}})")
      return Reply{401, "{}"};
    return Reply{200, R"({"cloudaicompanionProject":{"id":"proj-7"}})"};
  });
  server.on("POST /v1internal:retrieveUserQuota", [](const Exchange& exchange) {
    if (!bearer_is(exchange, "fresh") || exchange.body != R"({"project":"proj-7"})") return Reply{401, "{}"};
    return Reply{200, R"({"buckets":[{"modelId":"gemini-2.5-flash","remainingFraction":1.3},
      {"modelId":"gemini-2.5-pro","remainingFraction":0.75,"resetTime":"r1"},
      {"modelId":"gemini-2.5-pro-preview","remainingFraction":0.25},
      {"modelId":"gemini-2.5-flash-lite","remainingFraction":-0.2}]})"};
  });
  const auto answer = quota("gemini");
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  EXPECT_EQ(write_json(to_json(answer.tiers)),
            R"([{"name":"gemini_pro","utilization":75.0,"resetsAt":"r1"},)"
            R"({"name":"gemini_flash","utilization":0.0,"resetsAt":null},)"
            R"({"name":"gemini_flash_lite","utilization":100.0,"resetsAt":null}])");
  // The tool's own file is never rewritten.
  EXPECT_THAT(home.read(get_gemini_dir() / "oauth_creds.json"), HasSubstr("stale"));

  // Without the CLI there is no refresh: the stored token is tried, and its refusal reads as the expiry.
  EXPECT_EQ(quota("gemini").error, "Gemini access token has expired");
}

TEST_F(Subscription, GrokBuildCreditsOverGrpcWeb) {
  home.write(get_grok_config_dir() / "auth.json", R"({
    "https://accounts.x.ai/sign-in::a":{"key":"tok-fallback"},
    "https://auth.x.ai::user":{"key":"tok-grok","expires_at":"2999-01-01T00:00:00Z"},
    "other":{"key":"x"}})");
  EXPECT_THAT(quota("grokbuild").error.value_or(""), HasSubstr("billing host is not set"));

  const std::int64_t reset = now_unix_seconds() + 7 * 86400;
  const std::string message =
      length_field(1, length_field(3, float_field(1, 42.5f)) + length_field(5, varint_field(1, reset)));
  server.on("POST /grok_api_v2.GrokBuildBilling/GetGrokCreditsConfig", [&](const Exchange& exchange) {
    const auto* type = header_of(exchange, "Content-Type");
    if (!bearer_is(exchange, "tok-grok") || !type || *type != "application/grpc-web+proto" ||
        exchange.body != std::string(5, '\0'))
      return Reply{401, ""};
    return Reply{200, frame(0, message) + frame(0x80, "grpc-status: 0\r\n"),
                 "Content-Type: application/grpc-web+proto\r\n"};
  });
  const auto answer = quota("grokbuild", {.grok_billing_origin = server.origin_text()});
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  ASSERT_EQ(answer.tiers.size(), 1u);
  EXPECT_EQ(answer.tiers[0].name, "weekly_limit");
  EXPECT_DOUBLE_EQ(answer.tiers[0].utilization, 42.5);
  EXPECT_EQ(answer.tiers[0].resets_at, unix_seconds_to_rfc3339(reset));

  server.on("POST /grok_api_v2.GrokBuildBilling/GetGrokCreditsConfig", [](const Exchange&) {
    return Reply{200, frame(0x80, "grpc-status: 16\r\ngrpc-message: token%20expired")};
  });
  EXPECT_EQ(quota("grokbuild", {.grok_billing_origin = server.origin_text()}).error,
            "Grok credentials were rejected (grpc-status 16). Please re-login with `grok login`.");
}

TEST(GrokBilling, TheWalkPicksThePercentAndTheReset) {
  const std::int64_t now = 1'800'000'000;
  // The longer path wins; a value beyond 100 is no candidate.
  auto usage = extract_grok_billing_usage(
      frame(0,
            float_field(1, 10) + length_field(2, length_field(4, float_field(1, 20) + float_field(1, 150)))),
      now);
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_DOUBLE_EQ(usage->percent, 20);
  // No float at all: a status under 1, 8, 1 and a future reset give 0; without the reset it fails.
  const std::string status = length_field(1, length_field(8, varint_field(1, 1)));
  usage =
      extract_grok_billing_usage(status + length_field(1, length_field(5, varint_field(1, now + 100))), now);
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(usage->percent, 0);
  EXPECT_EQ(usage->reset_at, now + 100);
  EXPECT_EQ(extract_grok_billing_usage(status, now).error(),
            "Could not locate usage percent in Grok billing response");
  EXPECT_EQ(extract_grok_billing_usage("", now).error(),
            "Grok billing response contained no protobuf payload");
  EXPECT_EQ(extract_grok_billing_usage("\x03zz", now).error(),
            "Grok billing response contained no protobuf payload");

  // A transient failure passes by itself: it is told as no answer in time, not as the service's words.
  EXPECT_EQ(classify_grok_rpc_failure(1, "Request timeout", "t", "h").error().told(), Told::UpstreamTimeout);
  EXPECT_EQ(classify_grok_rpc_failure(9, "  No personal team.  ", "t", "h")->error,
            "Grok team usage is not available from the billing API yet");
  EXPECT_EQ(classify_grok_rpc_failure(7, "Access token is invalid", "t", "h")->credential_status,
            CredentialStatus::Expired);
  // Each failure the service answers is told as what it means, its words kept for the details.
  EXPECT_EQ(classify_grok_rpc_failure(9, "no personal team", "t", "h")->error_told,
            failure_told(Told::QuotaTeamUnavailable));
  EXPECT_EQ(classify_grok_rpc_failure(16, "expired", "t", "h")->error_told,
            failure_told(Told::QuotaCredentialsRefused));
  EXPECT_EQ(classify_grok_rpc_failure(13, "internal", "t", "h")->error_told,
            failure_told(Told::QuotaVendorError));
  EXPECT_EQ(percent_decode_text("a%20b%+9%zz%"), "a b\t%zz%");
  EXPECT_EQ(parse_grpc_web_trailers(frame(0x80, "Grpc-Status: 9\r\ngrpc-message: a%2Fb\r\nbad\nx: 1\nx: 2")),
            (std::map<std::string, std::string>{{"grpc-message", "a/b"}, {"grpc-status", "9"}, {"x", "2"}}));
}

}  // namespace
}  // namespace quilvane::quota
