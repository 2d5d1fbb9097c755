/*
 * Checks how a port is read from an optional text, with 9119 as the fallback, and how a port and a
 * path become a local address.
 */
#include "tools/hermes/hermes_web.h"

#include <gmock/gmock.h>

namespace quilvane::test {
namespace {

TEST(HermesWeb, PortFromTheEnvironmentText) {
  // A text that is no whole number from 0 to 65535 gives 9119: 70000 and -1 lie outside, 80x has a
  // tail. 0 is in range and stays 0.
  const std::pair<std::optional<std::string_view>, std::uint16_t> cases[] = {
      {std::nullopt, 9119}, {" 8080 ", 8080}, {"+8080", 8080}, {"abc", 9119}, {"70000", 9119},
      {"  \t", 9119},       {"", 9119},       {"0", 0},        {"80x", 9119}, {"-1", 9119},
  };
  for (const auto& [text, port] : cases)
    EXPECT_EQ(parse_hermes_web_port(text), port) << text.value_or("<unset>");
}

TEST(HermesWeb, AddressToOpen) {
  EXPECT_EQ(hermes_web_address(9119, std::nullopt), "http://127.0.0.1:9119/");
  EXPECT_EQ(hermes_web_address(9119, ""), "http://127.0.0.1:9119/");
  EXPECT_EQ(hermes_web_address(9119, "/settings"), "http://127.0.0.1:9119/settings");
  EXPECT_EQ(hermes_web_address(9119, "settings"), "http://127.0.0.1:9119/settings");
}

}  // namespace
}  // namespace quilvane::test
