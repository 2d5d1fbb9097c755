#include "commands/command_groups.h"
#include "net/local_proxy_scan.h"
#include "net/outbound_proxy.h"

namespace quilvane {

namespace {

Task<Result<net::ProxyTestResult, std::string>> test_proxy_url(std::string url) {
  return net::test_proxy_url(std::move(url));
}

std::vector<net::DetectedProxy> scan_local_proxies() { return net::scan_local_proxy_ports(); }

}  // namespace

// get_global_proxy_url and set_global_proxy_url join these once the settings table is there to store the URL.
void register_global_proxy_commands(CommandTable& table) {
  table.sync("get_upstream_proxy_status", &net::upstream_proxy_status);
  table.async("test_proxy_url", &test_proxy_url, "url");
  table.async("scan_local_proxies", &scan_local_proxies);
}

}  // namespace quilvane
