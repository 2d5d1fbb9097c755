#include "net/listen_point.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace quilvane::net {
namespace {

/// A name other than localhost that this machine's hosts file maps to 127.0.0.1, where it has one.
std::optional<std::string> hosts_file_loopback_name() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address;
    if (!(words >> address) || address != "127.0.0.1") continue;
    for (std::string name; words >> name;) {
      if (!name.starts_with("localhost")) return name;
    }
  }
  return std::nullopt;
}

TEST(ListenPoint, AUrlReachesTheListenerWhereAConnectionToItWouldGo) {
  struct Case {
    std::string url;
    std::string listen;
    bool reaches;
  };
  constexpr std::uint16_t kPort = 15721;
  const auto at = [&](std::string_view host, std::uint16_t port = kPort) {
    return fmt::format("http://{}:{}/v1", host, port);
  };
  std::vector<Case> cases = {
      {at("127.0.0.1"), "127.0.0.1", true},
      // The unspecified address is where the system sends it: this machine's loopback one.
      {at("0.0.0.0"), "127.0.0.1", true},
      {at("0"), "127.0.0.1", true},
      {at("[::]"), "::1", true},
      {at("[::ffff:127.0.0.1]"), "127.0.0.1", true},
      // A name as the system resolves it, the hosts file first; the root's dot changes nothing.
      {at("localhost"), "127.0.0.1", true},
      {at("localhost."), "127.0.0.1", true},
      {at("LOCALHOST"), "127.0.0.1", true},
      // Another loopback address is another listener's, and so is the other family's.
      {at("127.0.0.2"), "127.0.0.1", false},
      {at("[::1]"), "127.0.0.1", false},
      {at("[::]"), "127.0.0.1", false},
      {at("127.0.0.1"), "127.0.0.2", false},
      // Listening on all, every address of this machine's.
      {at("127.0.0.2"), "0.0.0.0", true},
      {at("192.0.2.7"), "0.0.0.0", true},
      {at("[::1]"), "::", true},
      // Another port, or a name nothing resolves.
      {at("127.0.0.1", kPort + 1), "127.0.0.1", false},
      {"http://127.0.0.1/v1", "127.0.0.1", false},
      {at("relay.invalid"), "0.0.0.0", false},
  };
  if (const auto name = hosts_file_loopback_name()) cases.push_back({at(*name), "127.0.0.1", true});
  for (const Case& item : cases) {
    EXPECT_EQ(url_reaches(item.url, {item.listen, kPort}), item.reaches)
        << item.url << " listening on " << item.listen;
  }
}

}  // namespace
}  // namespace quilvane::net
