// The proxy's error replies: the general one of every route, and the OpenAI-shaped one of the Codex routes.
#include "proxy/handlers/error_reply.h"

#include <gmock/gmock.h>

#include "base/text.h"
#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using testing::HasSubstr;

TEST(ErrorReplyTest, GeneralReplyKeepsAnUpstreamAnswer) {
  struct Case {
    ProxyError error;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {ProxyError::upstream(429, R"({"error": {"type": "rate_limit"}})"), 429,
       R"({"error":{"type":"rate_limit"}})"},
      {ProxyError::upstream(503, "busy"), 503, R"({"error":{"message":"busy","type":"upstream_error"}})"},
      {ProxyError::upstream(503, std::nullopt), 503,
       R"j({"error":{"message":"Upstream error (status 503)","type":"upstream_error"}})j"},
      {ProxyError::upstream(42, std::nullopt), 502,
       R"j({"error":{"message":"Upstream error (status 42)","type":"upstream_error"}})j"},
      {ProxyError::too_large(134217728), 502,
       R"({"error":{"message":"上游响应体超过大小上限: 134217728 字节","type":"proxy_error"}})"},
      {ProxyError::make(ProxyError::Kind::NoAvailableProvider), 503,
       R"({"error":{"message":"无可用的Provider","type":"proxy_error"}})"},
      {ProxyError::auth("x"), 401, R"({"error":{"message":"认证失败: x","type":"proxy_error"}})"},
  };
  for (const auto& [error, status, body] : cases) {
    const auto reply = proxy_error_into_response(error);
    EXPECT_EQ(reply.status, status) << error.text();
    EXPECT_EQ(reply.body, body) << error.text();
    EXPECT_EQ(reply.headers.front().value, "application/json");
  }
}

JsonObject codex_error(const ProxyError& error, unsigned expected_status) {
  const auto reply = codex_proxy_error_response("Relay", "gpt-5", "/responses?trace=1", error);
  EXPECT_EQ(reply.status, expected_status);
  return test::json(reply.body).as_object().at("error").as_object();
}

TEST(ErrorReplyTest, CodexReplyNamesTheProxyEndpointProviderAndModel) {
  const auto none = codex_error(ProxyError::make(ProxyError::Kind::NoAvailableProvider), 503);
  EXPECT_EQ(
      none.at("message"),
      "Quilvane local proxy failed while handling Codex endpoint /responses?trace=1. Provider: Relay; model: "
      "gpt-5; cause: 无可用 Provider");
  EXPECT_EQ(none.at("code"), "quilvane_no_available_provider");
  EXPECT_TRUE(none.at("param").is_null());
  EXPECT_FALSE(none.contains("upstream_status"));

  const auto odd = codex_error(ProxyError::upstream(42, std::nullopt), 500);
  EXPECT_EQ(odd.at("upstream_status"), 42);
  EXPECT_EQ(codex_error(ProxyError::too_large(1), 500).at("code"), "quilvane_proxy_error");

  const auto big = codex_error(ProxyError::upstream(413, "too big"), 413);
  EXPECT_THAT(std::string(big.at("message").as_string()),
              testing::StartsWith("Upstream provider rejected the request with HTTP 413"));

  const auto blank =
      codex_error(ProxyError::upstream(400, R"({"error":{"message":"   ","code":null,"type":""}})"), 400);
  EXPECT_THAT(std::string(blank.at("message").as_string()), HasSubstr("cause: 上游错误 (400): "));
  EXPECT_EQ(blank.at("code"), "quilvane_upstream_error");
  EXPECT_EQ(blank.at("type"), "proxy_error");

  // One line, and no more than 1800 characters, counted as characters.
  const auto long_cause = codex_error(ProxyError::internal("行\n\t" + std::string(5000, 'x')), 500);
  const std::string message(long_cause.at("message").as_string());
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_THAT(message, testing::EndsWith("…(truncated)"));
  EXPECT_EQ(count_chars(message), 1800u + count_chars("…(truncated)"));
}

}  // namespace
}  // namespace quilvane::proxy
