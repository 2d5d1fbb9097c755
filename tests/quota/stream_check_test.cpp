// The stream health check against loopback servers: reachability whatever the status, retries after a
// time-out, the grading by time, and the targets each app's provider resolves to.
#include "quota/stream_check.h"

#include <gtest/gtest.h>

#include "quota/quota_server.h"
#include "support/temp_home.h"

namespace quilvane::quota {
namespace {

using test::QuotaServer;

Provider provider_with(Json settings, std::optional<std::string> category = std::nullopt) {
  Provider provider;
  provider.id = "p1";
  provider.name = "P1";
  provider.settings_config = std::move(settings);
  provider.category = std::move(category);
  return provider;
}

TEST(StreamCheck, AGradeFollowsTheAnswerAndTheTime) {
  const auto answered = make_stream_check_result(404u, 120, 6000);
  EXPECT_EQ(answered.status, HealthStatus::Operational);
  EXPECT_TRUE(answered.success);
  EXPECT_EQ(answered.http_status, 404);
  EXPECT_EQ(make_stream_check_result(500u, 6000, 6000).status, HealthStatus::Operational);
  EXPECT_EQ(make_stream_check_result(200u, 6001, 6000).status, HealthStatus::Degraded);
  const auto failed = make_stream_check_result(fail(AppError::message("Request timeout")), 8000, 6000);
  EXPECT_TRUE(
      write_json(to_json(failed))
          .starts_with(
              R"({"status":"failed","success":false,"message":"Request timeout","responseTimeMs":8000,)"
              R"("httpStatus":null,"modelUsed":"","testedAt":)"));
  EXPECT_TRUE(is_timeout_like_message("Request Timeout"));
  EXPECT_TRUE(is_timeout_like_message("operation timed out"));
  EXPECT_FALSE(is_timeout_like_message("Connection failed: could not resolve host"));
}

TEST(StreamCheck, TargetsComeFromEachAppsSettings) {
  EXPECT_EQ(resolve_check_base_url(
                AppType::Claude,
                provider_with(*parse_json(R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example/"}})")))
                .value(),
            "https://a.example");
  EXPECT_EQ(
      resolve_check_base_url(AppType::OpenCode, provider_with(*parse_json(R"({"npm":" @ai-sdk/openai "})")))
          .value(),
      "https://api.openai.com/v1");
  EXPECT_EQ(resolve_check_base_url(AppType::OpenCode, provider_with(*parse_json(R"({"npm":"other"})")))
                .error()
                .key(),
            "opencode_base_url_missing");
  EXPECT_EQ(resolve_check_base_url(AppType::OpenClaw, provider_with(JsonObject{})).error().text(),
            "OpenClaw 供应商缺少 baseUrl (OpenClaw provider is missing `baseUrl`)");
  for (const AppType app : {AppType::Claude, AppType::Hermes, AppType::Pi}) {
    EXPECT_EQ(resolve_check_base_url(app, provider_with(JsonObject{}, "official")).error().text(),
              "Official providers do not expose a reachability-check target");
  }
}

class StreamCheckServer : public ::testing::Test {
 protected:
  test::TempHome home;
  QuotaServer server;

  StreamCheckResult check(std::string url, StreamCheckConfig config = {},
                          std::optional<std::string> agent = {}) {
    Provider provider = provider_with(JsonObject{{"baseUrl", url}});
    provider.meta.emplace().custom_user_agent = std::move(agent);
    auto result = block_on(run_stream_check(AppType::OpenClaw, provider, config, std::nullopt));
    EXPECT_TRUE(result) << result.error().text();
    return result.value_or(StreamCheckResult{});
  }
};

TEST_F(StreamCheckServer, A404IsReachableAndNoKeyIsSent) {
  const auto result = check(server.url("/v1"), {}, "checker/2");
  EXPECT_EQ(result.status, HealthStatus::Operational);
  EXPECT_EQ(result.http_status, 404);
  EXPECT_EQ(result.retry_count, 0u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1");
  EXPECT_EQ(*test::header_of(requests[0], "user-agent"), "checker/2");
  EXPECT_EQ(*test::header_of(requests[0], "accept-encoding"), "identity");
  EXPECT_EQ(test::header_of(requests[0], "authorization"), nullptr);

  check(server.url("/v1"), {}, "bad\nagent");
  EXPECT_EQ(test::header_of(server.requests().back(), "user-agent"), nullptr);
}

TEST_F(StreamCheckServer, ASilentServerFailsAfterOneRetry) {
  server.on("GET /slow", [](const test::Exchange&) { return test::Reply{.silent = true}; });
  const auto result = check(server.url("/slow"), {.timeout_secs = 1, .max_retries = 1});
  EXPECT_EQ(result.status, HealthStatus::Failed);
  EXPECT_EQ(result.message, "Request timeout");
  EXPECT_EQ(result.retry_count, 1u);
  EXPECT_FALSE(result.http_status);
  EXPECT_EQ(server.requests().size(), 2u);  // two attempts, neither answered

  const auto once = check(server.url("/slow"), {.timeout_secs = 1, .max_retries = 0});
  EXPECT_EQ(once.retry_count, 0u);

  // Zero is no "wait for ever" (nor the client's ten minutes): it is held to the shortest time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(server.url("/slow"), {.timeout_secs = 0, .max_retries = 0}).message, "Request timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The largest count does not wrap below zero: an answer is still waited for.
  EXPECT_EQ(check(server.url("/v1"), {.timeout_secs = UINT64_MAX, .max_retries = 0}).http_status, 404);
}

TEST_F(StreamCheckServer, ARefusedConnectionIsNotRetried) {
  const auto result = check("http://127.0.0.1:1/", {.timeout_secs = 2, .max_retries = 3});
  EXPECT_EQ(result.status, HealthStatus::Failed);
  EXPECT_TRUE(result.message.starts_with("Connection failed: ")) << result.message;
  EXPECT_EQ(result.retry_count, 0u);
  const auto blank = block_on(run_stream_check(AppType::Claude, provider_with(JsonObject{}), {}, "   "));
  EXPECT_EQ(blank->message, "base_url 为空");
  EXPECT_FALSE(blank->http_status);
}

// An address of only blanks where each tool keeps it: the check finds it empty, with no answer's status; the
// tools whose address is missing once trimmed say so by their own keys.
TEST_F(StreamCheckServer, AnAddressOfOnlyBlanksIsEmptyForEveryTool) {
  const struct {
    AppType app;
    std::string_view settings;
    std::string_view refused_key;  ///< empty: a failed check with "base_url 为空"
  } cases[] = {
      {AppType::Claude, R"({"env":{"ANTHROPIC_BASE_URL":"   "}})", ""},
      {AppType::ClaudeDesktop, R"({"env":{"ANTHROPIC_BASE_URL":"   "}})", ""},
      {AppType::Codex,
       R"({"auth":{},"config":"model_provider = \"p\"\n[model_providers.p]\nname = \"p\"\nbase_url = \"   \"\n"})",
       ""},
      {AppType::GrokBuild,
       R"({"config":"[models]\ndefault = \"fast\"\n\n[model.fast]\nmodel = \"grok\"\nname = \"Fast\"\n)"
       R"(api_backend = \"responses\"\nbase_url = \"   \"\n"})",
       ""},
      {AppType::Gemini, R"({"env":{"GOOGLE_GEMINI_BASE_URL":"   "}})", ""},
      {AppType::Pi, R"({"baseUrl":"   "})", ""},
      {AppType::OpenCode, R"({"npm":"other","options":{"baseURL":"   "}})", "opencode_base_url_missing"},
      {AppType::OpenClaw, R"({"baseUrl":"   "})", "openclaw_base_url_missing"},
      {AppType::Hermes, R"({"base_url":"   "})", "hermes_base_url_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(app_id(c.app));
    auto result = block_on(run_stream_check(c.app, provider_with(*parse_json(c.settings)), {}, std::nullopt));
    if (!c.refused_key.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().key(), c.refused_key);
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, HealthStatus::Failed);
    EXPECT_EQ(result->message, "base_url 为空");
    EXPECT_FALSE(result->http_status);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quilvane::quota
