// The proxy's error replies: the general one of every route, and the OpenAI-shaped one of the Codex routes.
#include "proxy/handlers/error_reply.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "base/text.h"
#include "proxy/server/running_proxy.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::proxy {
namespace {

using testing::HasSubstr;

// The display text quotes an upstream's body as `Some("…")`, escaped, or says `None`.
TEST(ErrorReplyTest, TheDisplayTextQuotesTheUpstreamsBody) {
  EXPECT_EQ(ProxyError::upstream(503, std::nullopt).text(), "上游错误 (状态码 503): None");
  EXPECT_EQ(ProxyError::upstream(400, "{\"error\":\"a\\b\"}\n\x01").text(),
            R"(上游错误 (状态码 400): Some("{\"error\":\"a\\b\"}\n\u{1}"))");
  EXPECT_EQ(ProxyError::idle_timeout(30).text(), "流式响应空闲超时: 30秒无数据");
}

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
    const auto reply = proxy_error_into_response(error, MessageLanguage::Chinese);
    EXPECT_EQ(reply.status, status) << error.text();
    EXPECT_EQ(reply.body, body) << error.text();
    EXPECT_EQ(reply.headers.front().value, "application/json");
  }
}

JsonObject codex_error(const ProxyError& error, unsigned expected_status,
                       MessageLanguage language = MessageLanguage::Chinese) {
  const auto reply = codex_proxy_error_response("Relay", "gpt-5", "/responses?trace=1", error, language);
  EXPECT_EQ(reply.status, expected_status);
  return quilvane::test::json(reply.body).as_object().at("error").as_object();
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

// The Codex reply to a provider's error status is the proxy's own: of the provider's headers only its advice
// of when to try again goes along, beside the reply's own content type.
TEST(ErrorReplyTest, CodexReplyPassesOnlyTheProvidersRetryAfter) {
  auto error = ProxyError::upstream(429, R"({"error":{"message":"slow down"}})");
  error.upstream_headers = {{"Server", "nginx"},   {"Retry-After", "7"},      {"content-type", "text/html"},
                            {"set-cookie", "a=b"}, {"x-request-id", "req_1"}, {"cache-control", "no-store"}};
  const auto reply =
      codex_proxy_error_response("Relay", "gpt-5", "/responses", error, MessageLanguage::English);
  EXPECT_EQ(reply.status, 429u);
  EXPECT_THAT(reply.headers, testing::UnorderedElementsAre(
                                 testing::Field(&net::HttpHeader::name, "content-type"),
                                 testing::AllOf(testing::Field(&net::HttpHeader::name, "Retry-After"),
                                                testing::Field(&net::HttpHeader::value, "7"))));
  EXPECT_EQ(reply.headers.front().value, "application/json");
}

// An English window's tools read the proxy's own words in English, every kind of failure, with the cause
// that came from elsewhere beside them as it came; the words of a Chinese window stay as they are.
TEST(ErrorReplyTest, AToolReadsTheProxysWordsInTheWindowsLanguage) {
  struct Case {
    ProxyError error;
    std::string english;
  };
  const std::vector<Case> cases = {
      {ProxyError::forward_failed("上游连接失败: Failed to connect to 127.0.0.1 port 1"),
       "Forwarding failed: could not connect to the upstream: Failed to connect to 127.0.0.1 port 1"},
      {ProxyError::timeout("响应体读取超时: 1s（上游发完响应头后 body 未到达）"),
       "Timed out: the response body did not come in time: 1s (the upstream sent its head but no body)"},
      {ProxyError::forward_failed("上游的 2xx 回答不是模型的回答: HTTP 204 without a body"),
       "Forwarding failed: the upstream's 2xx answer is not a model's answer: HTTP 204 without a body"},
      {ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"),
       "Authentication failed: Codex OAuth sign-in is not available here"},
      // A phrase the proxy does not know in English goes; the network's own words stay.
      {ProxyError::forward_failed("某个新的说明: connection reset by peer"),
       "Forwarding failed: connection reset by peer"},
      {ProxyError::make(ProxyError::Kind::AllProvidersCircuitOpen),
       "Every provider's circuit breaker is open; no provider is available"},
      {ProxyError::idle_timeout(30), "The stream was idle: no data for 30 s"},
  };
  for (const auto& [error, english] : cases) {
    SCOPED_TRACE(error.text());
    EXPECT_EQ(quilvane::test::json(proxy_error_into_response(error, MessageLanguage::English).body),
              quilvane::test::json(fmt::format(R"({{"error":{{"message":{},"type":"proxy_error"}}}})",
                                               write_json(Json(english)))));
    const Json chinese =
        quilvane::test::json(proxy_error_into_response(error, MessageLanguage::Chinese).body);
    EXPECT_EQ(JsonView(chinese)["error"]["message"], error.text());
    const std::string codex(
        codex_error(error, proxy_error_status(error), MessageLanguage::English).at("message").as_string());
    EXPECT_THAT(codex, testing::EndsWith("cause: " + english));
  }
  // Whatever the kind, nothing of the proxy's own is left in Chinese.
  for (int kind = 0; kind <= static_cast<int>(ProxyError::Kind::Internal); ++kind) {
    ProxyError error = ProxyError::make(static_cast<ProxyError::Kind>(kind), "上游请求发送失败: reset");
    error.status = 502;
    const std::string text = error.client_text(MessageLanguage::English);
    EXPECT_FALSE(has_chinese(text)) << text;
  }
}

// Every text of the proxy's own that can reach a tool has its English: the test reads each Chinese text in
// the sources of the proxy, the conversions and the network, outside what only the logs and the window's
// status see, so that a new text without English fails here.
TEST(ErrorReplyTest, EveryTextTheProxyCanSendHasItsEnglish) {
  namespace fs = std::filesystem;
  // What these files word in Chinese goes to the logs, the window or the upstream's own words; the kinds'
  // own texts have their English beside them.
  const std::set<std::string> elsewhere = {"proxy/proxy_error.cpp", "proxy/handlers/error_reply.cpp",
                                           "proxy/routing/failure_summary.cpp", "proxy/forwarder.cpp",
                                           "proxy/optimizers/thinking_rectifier.cpp"};
  const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  const std::regex hole(R"(\{[^{}]*\})");
  std::vector<std::string> missing;
  std::size_t seen = 0;
  const fs::path sources(QUILVANE_SOURCE_DIR);
  for (const char* folder : {"proxy", "convert", "net"}) {
    for (const auto& entry : fs::recursive_directory_iterator(sources / folder)) {
      const std::string name = fs::relative(entry.path(), sources).generic_string();
      if (!entry.is_regular_file() || elsewhere.contains(name) ||
          (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
        continue;
      std::ifstream file(entry.path());
      std::stringstream read;
      read << file.rdbuf();
      // A statement at a time, without its comments: one that logs is for the logs.
      std::string code;
      for (const std::string_view line : split(read.str(), "\n")) {
        if (!trim(line).starts_with("//")) code += std::string(line) + "\n";
      }
      for (const std::string_view statement : split(code, ";")) {
        if (statement.find("log::") != std::string_view::npos) continue;
        // A localized error carries its English beside its Chinese.
        if (statement.find("AppError::localized(") != std::string_view::npos) continue;
        const std::string text(statement);
        for (std::sregex_iterator at(text.begin(), text.end(), literal), end; at != end; ++at) {
          const std::string words = std::regex_replace((*at)[1].str(), hole, "7");
          if (!has_chinese(words)) continue;
          ++seen;
          if (!proxy_message_has_english(words)) missing.push_back(name + ": " + words);
        }
      }
    }
  }
  EXPECT_GT(seen, 20U) << "the sources were not read";
  EXPECT_THAT(missing, testing::IsEmpty()) << "texts with no English in proxy/proxy_error.cpp";
}

// The window's rule: its language setting when that is Chinese or English, else the system's.
TEST(ErrorReplyTest, TheLanguageIsTheWindows) {
  quilvane::test::TempHome home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"LANGUAGE", "LC_ALL"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  unsetenv("LANGUAGE");
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_EQ(client_message_language(), MessageLanguage::Chinese);
  test::set_window_language("en");
  EXPECT_EQ(client_message_language(), MessageLanguage::English);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  test::set_window_language("zh");
  EXPECT_EQ(client_message_language(), MessageLanguage::Chinese);
  test::set_window_language("ja");  // which the window shows in the system's language
  EXPECT_EQ(client_message_language(), MessageLanguage::English);
  setenv("LANGUAGE", "zh_CN:en", 1);
  EXPECT_EQ(client_message_language(), MessageLanguage::Chinese);
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace
}  // namespace quilvane::proxy
