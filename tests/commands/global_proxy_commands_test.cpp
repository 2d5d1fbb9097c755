/*
 * Drives the global proxy setting through call(), comparing the success flag and JSON text of what
 * comes back, plus the kind of each refusal. The one test follows the setting from unset to
 * stored, through refused attempts, and back to cleared. Later checks read the value that earlier
 * ones left, so their order matters.
 */
#include <future>

#include <gmock/gmock.h>

#include "command_fixture.h"
#include "commands/command_groups.h"
#include "net/global_client.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

class GlobalProxyCommands : public CommandTest {
 protected:
  // Resetting on both sides keeps a proxy applied elsewhere out of this test, and this test's
  // proxy out of the next one.
  GlobalProxyCommands() { net::reset_global_http_client(); }
  ~GlobalProxyCommands() override { net::reset_global_http_client(); }
};

TEST_F(GlobalProxyCommands, AUrlIsStoredTrimmedAppliedAndCleared) {
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, "null"}));
  EXPECT_EQ(call("set_global_proxy_url", R"({"url":"  socks5://u:p@127.0.0.1:1080 "})"),
            (Answer{true, "null"}));
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, R"("socks5://u:p@127.0.0.1:1080")"}));
  EXPECT_EQ(call("get_upstream_proxy_status"),
            (Answer{true, R"({"enabled":true,"proxyUrl":"socks5://u:p@127.0.0.1:1080"})"}));

  // A URL the client cannot use is refused in words the window has in both languages, and nothing changes.
  const Answer refused = call("set_global_proxy_url", R"({"url":"ftp://10.0.0.1:2121"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.kind, "localized");
  EXPECT_THAT(refused.text, testing::HasSubstr("Invalid proxy scheme 'ftp' in URL 'ftp://10.0.0.1:2121'. "
                                               "Supported: http, https, socks5, socks5h"));
  EXPECT_THAT(refused.text, testing::HasSubstr("协议 ftp 不受支持"));
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, R"("socks5://u:p@127.0.0.1:1080")"}));
  // The first URL has a scheme but no host. The second has text after the port, which trimming the
  // ends cannot remove.
  for (const char* url : {"http://", "socks5://u:p@127.0.0.1:1080 x"}) {
    SCOPED_TRACE(url);
    const Answer unread = call("set_global_proxy_url", fmt::format(R"({{"url":"{}"}})", url));
    EXPECT_EQ(unread.kind, "localized");
    EXPECT_FALSE(unread.ok);
  }
  // Two spaces trim to nothing. Testing such a URL is refused, while storing one, as below, is the
  // way to clear the setting.
  const Answer empty = call("test_proxy_url", R"({"url":"  "})");
  EXPECT_EQ(empty.kind, "localized");
  EXPECT_THAT(empty.text, testing::HasSubstr("Proxy URL is empty"));
  EXPECT_EQ(call("test_proxy_url", R"({"url":"ftp://10.0.0.1:2121"})").kind, "localized");

  EXPECT_EQ(call("set_global_proxy_url", R"({"url":"   "})"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_upstream_proxy_status"), (Answer{true, R"({"enabled":false,"proxyUrl":null})"}));
}

}  // namespace
}  // namespace quilvane::test
