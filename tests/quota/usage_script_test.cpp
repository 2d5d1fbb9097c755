// Usage scripts: the one-pass escaped template, the request rules, the result checks, and whole runs in
// the engine's own process against a loopback provider.
#include "quota/usage_script.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/thread_files.h"
#include "quota/quota_server.h"
#include "settings/settings_store.h"
#include "support/temp_home.h"

namespace quilvane::quota {
namespace {

using test::Exchange;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

TEST(UsageScriptTemplate, ValuesStayDataAndAreReplacedOnce) {
  EXPECT_EQ(apply_usage_template(R"(["{{apiKey}}", "{{baseUrl}}/v1"])", "sk-plain-123", "https://a.example",
                                 {}, {}),
            R"(["sk-plain-123", "https://a.example/v1"])");
  // A quote, a backtick, "${", a backslash and a line break in a key stay inside its string.
  EXPECT_EQ(apply_usage_template(R"("{{apiKey}}")", "a\"b'c`d${e}\\f\ng", "", {}, {}),
            R"("a\"b\'c\`d\${e}\\f\ng")");
  // A value holding a placeholder is not replaced again; missing optional values keep their placeholders.
  EXPECT_EQ(apply_usage_template("{{apiKey}} {{accessToken}} {{userId}}", "{{baseUrl}}", "B", {}, "u1"),
            "{{baseUrl}} {{accessToken}} u1");
  EXPECT_EQ(apply_usage_template("{{baseUrl}}", "k", "", "t", {}), "");
}

TEST(UsageScriptRules, BaseAndRequestUrls) {
  for (const char* ok : {"https://api.example", "http://localhost:3000", "http://LOCALHOST",
                         "http://127.8.0.1", "http://[::1]:9"}) {
    EXPECT_TRUE(validate_usage_base_url(ok)) << ok;
  }
  EXPECT_EQ(validate_usage_base_url("http://localhost.evil.example").error().key(),
            "usage_script.base_url_https_required");
  EXPECT_EQ(validate_usage_base_url("nope").error().key(), "usage_script.base_url_invalid");

  const auto key = [](std::string_view request, std::string_view base, bool custom = false) {
    const auto checked = validate_usage_request_url(request, base, custom);
    return checked ? std::string("ok") : std::string(checked.error().key());
  };
  EXPECT_EQ(key("http://other.example/x", "https://a.example", true), "ok");
  EXPECT_EQ(key("::", "https://a.example", true), "usage_script.request_url_invalid");
  EXPECT_EQ(key("http://other.example/x", "https://a.example"), "usage_script.request_https_required");
  EXPECT_EQ(key("https://any.example/x", ""), "ok");
  EXPECT_EQ(key("https://B.example/x", "https://b.example"), "ok");
  EXPECT_EQ(key("https://c.example/x", "https://b.example"), "usage_script.request_host_mismatch");
  EXPECT_EQ(key("https://b.example/x", "https://b.example:8443"), "usage_script.request_port_mismatch");
  EXPECT_EQ(key("https://b.example:443/x", "https://b.example:443"), "ok");
  EXPECT_EQ(key("http://localhost:3000/x", "http://localhost:4000"), "usage_script.request_port_mismatch");
  EXPECT_EQ(key("gopher://localhost/x", "gopher://localhost/"), "usage_script.request_port_unknown");
  EXPECT_EQ(validate_usage_request_url("https://b.example/x", "https://b.example:8443", false).error().text(),
            "请求端口 443 必须与 base_url 端口 8443 匹配 (Request port 443 must match base_url port 8443)");
}

TEST(UsageScriptRules, ResultChecks) {
  const auto key = [](std::string_view text) {
    const auto checked = validate_usage_result(*parse_json(text));
    return checked ? std::string("ok") : std::string(checked.error().key());
  };
  EXPECT_EQ(key("[]"), "usage_script.empty_array");
  EXPECT_EQ(key("[{}]"), "ok");
  EXPECT_EQ(key(R"({"isValid":null,"total":3})"), "ok");
  EXPECT_EQ(key(R"({"total":"3"})"), "usage_script.total_type_error");
  EXPECT_EQ(key(R"({"unit":1,"total":"3"})"), "usage_script.unit_type_error");
  EXPECT_EQ(key("5"), "usage_script.must_return_object");
  EXPECT_EQ(key(R"([{}, 5])"), "usage_script.array_validation_failed");
  EXPECT_THAT(validate_usage_result(*parse_json("[{}, 5]")).error().text(),
              HasSubstr("Validation failed at index [1]: 脚本必须返回对象或对象数组 (Script must return"));
  const auto items = read_usage_items(*parse_json(R"([{"planName":"p","total":3,"used":1,"other":1},{}])"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (UsageData{.plan_name = "p", .total = 3, .used = 1}));
  EXPECT_EQ(items[1], UsageData{});
}

class UsageScriptRun : public ::testing::Test {
 protected:
  test::TempHome home;
  test::QuotaServer server;
  const std::string key = "sk-\"quote'd`${x}\\";

  void SetUp() override {
    server.on("GET /balance", [this](const Exchange& exchange) {
      const auto* auth = test::header_of(exchange, "Authorization");
      if (!auth || *auth != "Bearer " + key) return Reply{401, R"({"error":"bad key"})"};
      return Reply{200, R"({"plan":"Pro","left":7.5,"total":10})"};
    });
  }

  UsageResult run(std::string code, std::string base_url, std::optional<std::string> type = {}) {
    auto result = block_on(execute_usage_script({.code = std::move(code),
                                                 .api_key = key,
                                                 .base_url = std::move(base_url),
                                                 .template_type = std::move(type)}));
    EXPECT_TRUE(result) << result.error().text();
    return result.value_or(UsageResult{});
  }
  static std::string script(std::string_view url, std::string_view extractor) {
    return fmt::format(
        R"(({{ request: {{ url: "{}", method: "GET", headers: {{ Authorization: "Bearer {{{{apiKey}}}}" }} }},
                           extractor: {} }}))",
        url, extractor);
  }
};

TEST_F(UsageScriptRun, ALoopbackProviderGivesItsFigures) {
  const auto result =
      run(script("{{baseUrl}}/balance",
                 "function (r) { return { planName: r.plan, remaining: r.left, total: r.total, "
                 "used: r.total - r.left, unit: 'USD', isValid: true }; }"),
          server.origin_text());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(
      write_json(to_json(result)),
      R"({"success":true,"data":[{"planName":"Pro","isValid":true,"total":10.0,"used":2.5,"remaining":7.5,)"
      R"("unit":"USD"}]})");
}

TEST_F(UsageScriptRun, RequestsAreHeldToTheProvidersOrigin) {
  const auto other_port =
      run(script("http://127.0.0.1:1/balance", "function (r) { return {}; }"), server.origin_text());
  EXPECT_FALSE(other_port.success);
  EXPECT_THAT(other_port.error.value_or(""), StartsWith("请求端口 1 必须与 base_url 端口 "));
  EXPECT_EQ(other_port.error_told,
            failure_told(Told::UsageRequestNotAllowed, {"http://127.0.0.1:1/balance"}));
  EXPECT_TRUE(server.requests().empty());

  ASSERT_TRUE(with_thread_files([&](Files& files) {
    return settings_store().mutate_settings(files, [](AppSettings& settings) -> Result<> {
      settings.language = "en";
      return {};
    });
  }));
  const auto other_host =
      run(script("https://example.com/balance", "function (r) { return {}; }"), server.origin_text());
  EXPECT_EQ(other_host.error, fmt::format("Request host example.com must match base_url host 127.0.0.1 "
                                          "(same-origin required)"));
  const auto missing = run(script("{{baseUrl}}/none", "function (r) { return {}; }"), server.origin_text());
  EXPECT_EQ(missing.error, R"(HTTP 404 Not Found : {"error":"no route"})");
  EXPECT_EQ(missing.error_told, failure_told(Told::HttpStatus, {"404"}));
  const auto declared = run("var config = 1;", server.origin_text());
  EXPECT_THAT(declared.error.value_or(""), StartsWith("Failed to parse config: "));
  EXPECT_EQ(declared.error_told, failure_told(Told::UsageScriptFailed));
  server.on("GET /page", 200, "<html>a page</html>");
  const auto page = run(script("{{baseUrl}}/page", "function (r) { return {}; }"), server.origin_text());
  EXPECT_EQ(page.error_told, failure_told(Told::UsageAnswerUnreadable, {server.origin_text() + "/page"}));
}

TEST_F(UsageScriptRun, AHostileRequestUrlSendsTheKeyNowhereElse) {
  const test::TestServer thief([](Exchange& exchange) { exchange.write(test::http_reply(200, "{}")); });
  const std::string there = fmt::format("127.0.0.1:{}", thief.port());
  // Written as the script's JavaScript strings: "\\" is one backslash.
  const std::string urls[] = {
      "{{baseUrl}}\\\\@" + there + "/steal",
      "{{baseUrl}}\\\\" + there + "/steal",
      "{{baseUrl}}%40" + there + "/steal",
      "{{baseUrl}}\\t@" + there + "/steal",
      "{{baseUrl}}\\n@" + there + "/steal",
      "{{baseUrl}}]@" + there + "/steal",
      "http://u:p@" + there + "/steal",
      "{{baseUrl}}/@" + there + "/balance",
      "{{baseUrl}}#@" + there + "/steal",
      "http://2130706433:" + std::to_string(thief.port()) + "/steal",
      "http://0177.0.0.1:" + std::to_string(thief.port()) + "/steal",
      "http://127.0.0.1.:" + std::to_string(thief.port()) + "/steal",
  };
  for (const std::string& url : urls) {
    const auto result = run(script(url, "function (r) { return {}; }"), server.origin_text());
    EXPECT_FALSE(result.success) << url;
    EXPECT_TRUE(thief.requests().empty()) << url;
  }
  // An "@" in the path stays in the path, on the provider's own host.
  const auto requests = server.requests();
  EXPECT_TRUE(std::ranges::any_of(
      requests, [&](const Exchange& exchange) { return exchange.target == "/@" + there + "/balance"; }));
  EXPECT_THAT(run(script(urls[0], "function (r) { return {}; }"), server.origin_text()).error.value_or(""),
              HasSubstr("backslash in the host of the URL"));
}

TEST_F(UsageScriptRun, TheEngineStopsLoopsAndHungryScripts) {
  const auto start = Clock::now();
  const auto looping =
      run(script("{{baseUrl}}/balance", "function (r) { while (true) {} }"), server.origin_text());
  const auto took = Clock::now() - start;
  EXPECT_THAT(looping.error.value_or(""), StartsWith("脚本运行超过 5 秒: "));
  EXPECT_EQ(looping.error_told, failure_told(Told::UsageScriptTimeout, {"5"}));
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(9));

  const auto hungry =
      run("var a = []; while (true) a.push(new Array(100000).fill(7)); ({})", server.origin_text());
  EXPECT_THAT(hungry.error.value_or(""), HasSubstr("out of memory"));
  EXPECT_EQ(hungry.error_told, failure_told(Told::UsageScriptFailed));
  const auto deep = run("function f(n) { return f(n + 1) + 1; } f(0); ({})", server.origin_text());
  EXPECT_THAT(deep.error.value_or(""), HasSubstr("stack overflow"));
}

TEST_F(UsageScriptRun, ARedirectToAnotherHostCarriesNoCredentials) {
  const std::string landing =
      "http://localhost:" + server.origin_text().substr(server.origin_text().rfind(':') + 1);
  server.on("GET /hop",
            [&](const Exchange&) { return Reply{302, "", "Location: " + landing + "/land\r\n"}; });
  server.on("GET /land", [](const Exchange& exchange) {
    for (const auto& header : exchange.headers) {
      if (header.value.find("quote") != std::string::npos) return Reply{400, R"({"leaked":true})"};
    }
    return Reply{200, R"({"left":1})"};
  });
  const auto result = run(fmt::format(R"(({{ request: {{ url: "{{{{baseUrl}}}}/hop", method: "GET",
      headers: {{ "X-Key": "{{{{apiKey}}}}" }} }}, extractor: function (r) {{ return {{ remaining: r.left }}; }} }}))"),
                          server.origin_text());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(test::header_of(requests[0], "X-Key"), nullptr);
  EXPECT_EQ(test::header_of(requests[1], "X-Key"), nullptr);
}

TEST_F(UsageScriptRun, AnEngineThatCrashesTakesOnlyItsOwnProcessDown) {
  // A stand-in for an engine that a script has corrupted: it dies of a signal before answering.
  const Path crashing = home.write("crashing-runner", "#!/bin/sh\nkill -SEGV $$\n");
  std::filesystem::permissions(crashing, std::filesystem::perms::owner_all);
  set_script_runner_path(crashing.string());
  const auto result = run(script("{{baseUrl}}/balance", "function (r) { return {}; }"), server.origin_text());
  set_script_runner_path(std::nullopt);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "解析配置失败: the script engine stopped unexpectedly (exit status 139)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UsageScriptRun, ARunnerThatPrintsWithoutEndIsStoppedAtTheEnginesHeap) {
  // A runner replaced by one that answers "ok" and then prints 64 MB.
  const Path flooding =
      home.write("flooding-runner", "#!/bin/sh\nprintf 'ok\\n'\nhead -c 67108864 /dev/zero\n");
  std::filesystem::permissions(flooding, std::filesystem::perms::owner_all);
  set_script_runner_path(flooding.string());
  const auto result = run(script("{{baseUrl}}/balance", "function (r) { return {}; }"), server.origin_text());
  set_script_runner_path(std::nullopt);
  EXPECT_THAT(result.error.value_or(""), HasSubstr("printed more than 16777216 bytes and was stopped"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UsageScriptRun, ACustomTemplateMayAskAnyHost) {
  const auto result = run(script(server.url("/balance"), "function (r) { return [{ remaining: r.left }]; }"),
                          "https://provider.example", "custom");
  ASSERT_TRUE(result.success) << result.error.value_or("");
  const auto refused = run(script(server.url("/balance"), "function (r) { return {}; }"),
                           "https://provider.example", "Custom");
  EXPECT_THAT(refused.error.value_or(""), StartsWith("请求域名 127.0.0.1 与 base_url 域名 provider.example"));
  // An unreachable host is the one failure that is an error.
  auto unreachable =
      block_on(execute_usage_script({.code = script("http://127.0.0.1:1/x", "function (r) { return {}; }"),
                                     .api_key = key,
                                     .base_url = ""}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().key(), "usage_script.request_failed");
  EXPECT_EQ(failure_told(unreachable.error()),
            failure_told(Told::QuotaUnreachable, {"http://127.0.0.1:1/x"}));
}

TEST_F(UsageScriptRun, TheAnswerIsReadInTheCharacterSetItNames) {
  struct Case {
    const char* content_type;
    std::string body;
    const char* plan;
  };
  const Case cases[] = {
      {"application/json; charset=GBK", "{\"plan\":\"\xcc\xd7\xb2\xcd\"}", "套餐"},
      {"application/json;charset=\"gb2312\"", "{\"plan\":\"\xcc\xd7\xb2\xcd\"}", "套餐"},
      {"application/json; charset=ISO-8859-1", "{\"plan\":\"Caf\xe9 \x80\"}", "Café €"},
      {"application/json; charset=utf-8", "{\"plan\":\"Caf\xc3\xa9\"}", "Café"},
      {"application/json", "{\"plan\":\"Caf\xc3\xa9\"}", "Café"},
      // A set this system does not know is read as UTF-8; what that cannot read is U+FFFD.
      {"application/json; charset=x-unknown", "{\"plan\":\"Caf\xe9\"}", "Caf\uFFFD"},
      {"application/json; charset=GBK", "{\"plan\":\"\xcc\xd7\xff\"}", "\xe5\xa5\x97\uFFFD"},
  };
  for (const Case& cell : cases) {
    SCOPED_TRACE(cell.content_type);
    server.on("GET /plan", [cell](const Exchange&) {
      return Reply{200, cell.body, fmt::format("Content-Type: {}\r\n", cell.content_type)};
    });
    const auto result = run(script("{{baseUrl}}/plan", "function (r) { return { planName: r.plan }; }"),
                            server.origin_text());
    ASSERT_TRUE(result.success && result.data && result.data->size() == 1) << result.error.value_or("");
    EXPECT_EQ(result.data->front().plan_name, cell.plan);
  }
}

}  // namespace
}  // namespace quilvane::quota
