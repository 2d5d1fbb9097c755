#include <future>

#include <gmock/gmock.h>

#include "commands/command_groups.h"
#include "net/global_client.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

class GlobalProxyCommands : public testing::Test {
 protected:
  GlobalProxyCommands() : shell_(stdin, stdout), app_{shell_, states_} {
    net::reset_global_http_client();
    database_ = must(Database::open(get_app_config_dir()));
    states_.manage(*database_);
  }
  ~GlobalProxyCommands() override { net::reset_global_http_client(); }

  Answer call(std::string command, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    IpcInvocation invocation{.command = std::move(command), .args = json(args)};
    invocation.responder =
        IpcResponder([promise](bool ok, std::string text) { promise->set_value({ok, text}); });
    if (!command_table().dispatch(invocation, app_)) return {false, "<no such command>"};
    return answered.get();
  }

 private:
  TempHome home_;
  HeadlessShell shell_;
  ManagedStates states_;
  AppHandle app_;
  std::unique_ptr<Database> database_;
};

TEST_F(GlobalProxyCommands, AUrlIsStoredTrimmedAppliedAndCleared) {
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, "null"}));
  EXPECT_EQ(call("set_global_proxy_url", R"({"url":"  socks5://u:p@127.0.0.1:1080 "})"),
            (Answer{true, "null"}));
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, R"("socks5://u:p@127.0.0.1:1080")"}));
  EXPECT_EQ(call("get_upstream_proxy_status"),
            (Answer{true, R"({"enabled":true,"proxyUrl":"socks5://u:p@127.0.0.1:1080"})"}));

  const Answer refused = call("set_global_proxy_url", R"({"url":"ftp://10.0.0.1:2121"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.text,
      R"("Invalid proxy scheme 'ftp' in URL 'ftp://10.0.0.1:2121'. Supported: http, https, socks5, socks5h")");
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, R"("socks5://u:p@127.0.0.1:1080")"}));

  EXPECT_EQ(call("set_global_proxy_url", R"({"url":"   "})"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_global_proxy_url"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_upstream_proxy_status"), (Answer{true, R"({"enabled":false,"proxyUrl":null})"}));
}

}  // namespace
}  // namespace quilvane::test
