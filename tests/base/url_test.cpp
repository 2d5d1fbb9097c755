#include "base/url.h"

#include "support/expect.h"

namespace quilvane {
namespace {

// The proxy's takeover and Claude Desktop's gateway both reach the listener by this host.
TEST(ListenerHost, WildcardsBecomeLoopbackAndIpv6GetsBrackets) {
  EXPECT_EQ(listener_host("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(listener_host("::"), "[::1]");
  EXPECT_EQ(listener_host("::1"), "[::1]");
  EXPECT_EQ(listener_host("[::1]"), "[::1]");
  EXPECT_EQ(listener_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(listener_host("192.168.1.5"), "192.168.1.5");
}

}  // namespace
}  // namespace quilvane
