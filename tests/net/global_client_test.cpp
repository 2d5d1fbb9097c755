#include "net/global_client.h"

#include <cstdlib>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "net/local_proxy_scan.h"
#include "net/outbound_proxy.h"
#include "servers.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

/// Clears the proxy variables and the global client for one test, and puts the variables back after.
class GlobalClient : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    net::reset_global_http_client();
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    net::reset_global_http_client();
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(MaskProxyUrl, ShowsSchemeHostAndPortOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@10.0.0.1:8080/path?q=1#f", "http://10.0.0.1:8080"},
      {"http://user:pass@10.0.0.1:80", "http://10.0.0.1"},
      {"ftp://10.0.0.1:2121", "ftp://10.0.0.1:2121"},
      {"socks5h://a:b@[::1]:1080", "socks5h://[::1]:1080"},
      {"12345678901234567890", "12345678901234567890"},
      {"1234567890123456789012345", "12345678901234567890..."},
      {"1234567890123456789\xC3\xA9xyz", "1234567890123456789..."},
      // Not a URL (the port is out of range), but what precedes the "@" is still a password.
      {"http://bob:secret@h:99999", "h:99999"},
      {"http://bob:secret@a.very.long.host.name.example:99999", "a.very.long.host.nam..."},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(net::mask_proxy_url_for_log(url), masked) << url;
}

TEST(LoopbackHost, NamesAndAddresses) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(net::is_loopback_host(host)) << host;
  }
  for (const char* host : {"localhost.", "10.0.0.1", "::2", "example.com", ""}) {
    EXPECT_FALSE(net::is_loopback_host(host)) << host;
  }
}

TEST_F(GlobalClient, ASystemProxyPointingAtTheLocalProxyIsNoticed) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:15721", true},
      {"http://LOCALHOST:15721", true},
      {"http://localhost", false},
      {"localhost:15721", false},
      {"[::1]:15721", true},
      {"http://[::1]:15721", true},
      {"http://10.0.0.1:15721", false},
  };
  for (const auto& [value, points_back] : cases) {
    setenv("HTTPS_PROXY", value.c_str(), 1);
    EXPECT_EQ(net::system_proxy_points_to_local_proxy(), points_back) << value;
  }
  setenv("HTTPS_PROXY", "http://127.0.0.1:15721", 1);
  net::record_local_proxy_port(16000);
  EXPECT_FALSE(net::system_proxy_points_to_local_proxy());
  setenv("HTTPS_PROXY", "http://127.0.0.1:16000", 1);
  EXPECT_TRUE(net::system_proxy_points_to_local_proxy());
}

TEST_F(GlobalClient, BadUrlsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(net::init_global_http_client("http://10.0.0.1:8080"));
  EXPECT_EQ(
      error_of(net::build_http_client("ftp://10.0.0.1:2121")),
      "Invalid proxy scheme 'ftp' in URL 'ftp://10.0.0.1:2121'. Supported: http, https, socks5, socks5h");
  const std::string garbage(200, 'x');
  EXPECT_THAT(error_of(net::apply_global_proxy(garbage)),
              testing::StartsWith("Invalid proxy URL 'xxxxxxxxxxxxxxxxxxxx...': "));
  EXPECT_EQ(net::get_upstream_proxy_status(), "http://10.0.0.1:8080");
}

TEST_F(GlobalClient, TheUrlIsTrimmedOnceBeforeItIsStoredOrApplied) {
  std::vector<std::optional<std::string>> stored;
  const net::StoreProxyUrl store = [&](std::optional<std::string_view> url) -> Result<> {
    stored.push_back(owned(url));
    return {};
  };
  ASSERT_TRUE(net::set_outbound_proxy("  socks5://u:p@127.0.0.1:1080 \t", store));
  EXPECT_EQ(stored.back(), "socks5://u:p@127.0.0.1:1080");
  EXPECT_EQ(net::get_upstream_proxy_status(), "socks5://u:p@127.0.0.1:1080")
      << "a leading blank must not hide the socks5 prefix from the forwarder";
  EXPECT_EQ(write_json(to_json(net::upstream_proxy_status())),
            R"({"enabled":true,"proxyUrl":"socks5://u:p@127.0.0.1:1080"})");

  ASSERT_TRUE(net::set_outbound_proxy("   ", store));
  EXPECT_EQ(stored.back(), std::nullopt);
  EXPECT_EQ(net::get_upstream_proxy_status(), std::nullopt);
  EXPECT_EQ(write_json(to_json(net::upstream_proxy_status())), R"({"enabled":false,"proxyUrl":null})");

  EXPECT_THAT(error_of(net::set_outbound_proxy("ftp://h:1", store)),
              testing::HasSubstr("Invalid proxy scheme 'ftp' in URL 'ftp://h:1'"));
  EXPECT_EQ(stored.size(), 2U) << "nothing is stored for a bad URL";
  const net::StoreProxyUrl broken = [](std::optional<std::string_view>) -> Result<> {
    return fail_message("disk full");
  };
  EXPECT_EQ(error_of(net::set_outbound_proxy("http://127.0.0.1:3128", broken)), "disk full");
  EXPECT_EQ(net::get_upstream_proxy_status(), std::nullopt) << "a setting that was not stored is not applied";
}

TEST_F(GlobalClient, AStoredUrlThatCannotBeUsedIsClearedAtStartUp) {
  int cleared = 0;
  const auto clear = [&]() -> Result<> {
    ++cleared;
    return {};
  };
  net::start_global_http_client("ftp://10.0.0.1:2121", clear);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(net::get_upstream_proxy_status(), std::nullopt);
  EXPECT_EQ(net::get_global_http_client().config().proxy_mode, net::ClientConfig::ProxyMode::System);

  net::reset_global_http_client();
  net::start_global_http_client(" http://127.0.0.1:3128 ", clear);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(net::get_upstream_proxy_status(), "http://127.0.0.1:3128");
}

TEST_F(GlobalClient, ApplyBeforeInitialisationInitialises) {
  EXPECT_EQ(net::get_upstream_proxy_status(), std::nullopt);
  ASSERT_TRUE(net::apply_global_proxy("http://127.0.0.1:3128"));
  EXPECT_EQ(net::get_upstream_proxy_status(), "http://127.0.0.1:3128");
  ASSERT_TRUE(net::init_global_http_client(""));
  EXPECT_EQ(net::get_upstream_proxy_status(), std::nullopt);
  EXPECT_EQ(net::get_global_http_client().config().proxy_mode, net::ClientConfig::ProxyMode::System);
  setenv("http_proxy", "http://localhost:15721", 1);
  EXPECT_EQ(must(net::build_http_client(std::nullopt)).config().proxy_mode,
            net::ClientConfig::ProxyMode::Direct);
}

TEST_F(GlobalClient, TheSystemProxyIsFollowedWhenNoneIsSet) {
  const TestServer fake_proxy([](Exchange& exchange) { exchange.write(http_reply(200, "proxied")); });
  setenv("http_proxy", fake_proxy.url("").c_str(), 1);
  setenv("no_proxy", "bypassed.test", 1);
  const auto run = []() -> Task<Result<std::string, net::HttpError>> {
    net::HttpRequest request;
    request.url = "http://upstream.test:9/x";
    net::HttpResponse response = CO_TRY(co_await net::get_global_http_client().send(std::move(request)));
    co_return co_await net::read_body(*response.body);
  };
  ASSERT_TRUE(net::init_global_http_client(std::nullopt));
  EXPECT_EQ(must(block_on(run())), "proxied");
  EXPECT_EQ(fake_proxy.requests().at(0).target, "http://upstream.test:9/x");
}

TEST_F(GlobalClient, AProxyTestReportsTheFirstAnswerOrTheLastError) {
  const HttpProxy proxy("", "");
  const TestServer server([](Exchange& exchange) { exchange.write(http_reply(500, "")); });
  const std::string closed = fmt::format("http://127.0.0.1:{}", free_port());
  const std::string targets[] = {closed, server.url("/get")};
  const std::string_view views[] = {targets[0], targets[1]};
  const std::string via = fmt::format("http://127.0.0.1:{}", proxy.port);

  const net::ProxyTestResult answered = must(block_on(net::test_proxy_url(via, views)));
  EXPECT_TRUE(answered.success) << answered.error.value_or("");
  EXPECT_EQ(answered.error, std::nullopt);

  const net::ProxyTestResult failed = must(block_on(net::test_proxy_url(closed, views)));
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.error.has_value());

  EXPECT_EQ(error_of(block_on(net::test_proxy_url("  ", views))), "代理地址为空 (Proxy URL is empty)");
}

TEST(LocalProxyScan, ListsOpenPortsInTableOrder) {
  const TestServer first([](Exchange&) {});
  const TestServer second([](Exchange&) {});
  const net::ProxyCandidate candidates[] = {
      {"http", second.port(), true}, {"socks5", free_port()}, {"socks5", first.port()}};
  const std::vector<net::DetectedProxy> found = net::scan_local_proxy_ports(candidates);
  ASSERT_EQ(found.size(), 3U);
  EXPECT_EQ(found[0].url, fmt::format("http://127.0.0.1:{}", second.port()));
  EXPECT_EQ(found[1].url, fmt::format("socks5://127.0.0.1:{}", second.port()));
  EXPECT_EQ(found[2].proxy_type, "socks5");
  EXPECT_EQ(found[2].port, first.port());
  EXPECT_EQ(
      write_json(to_json(found[2])),
      fmt::format(R"({{"url":"socks5://127.0.0.1:{0}","proxyType":"socks5","port":{0}}})", first.port()));
  EXPECT_EQ(net::local_proxy_candidates().size(), 8U);
}

}  // namespace
}  // namespace quilvane::test
