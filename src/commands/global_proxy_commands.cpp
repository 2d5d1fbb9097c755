#include "base/log.h"
#include "commands/command_groups.h"
#include "net/global_client.h"
#include "net/local_proxy_scan.h"
#include "net/outbound_proxy.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

Result<std::optional<std::string>> get_global_proxy_url(Database& database) {
  std::optional<std::string> url = TRY(get_setting(database, "global_proxy_url"));
  log::debug("[GlobalProxy] [GP-010] Read from database: {}",
             url ? net::mask_proxy_url_for_log(*url) : "None");
  return url;
}

Result<> set_global_proxy_url(Database& database, std::string url) {
  return net::set_outbound_proxy(url, [&](auto trimmed) { return save_global_proxy_url(database, trimmed); });
}

Task<Result<net::ProxyTestResult>> test_proxy_url(std::string url) {
  return net::test_proxy_url(std::move(url));
}

std::vector<net::DetectedProxy> scan_local_proxies() { return net::scan_local_proxy_ports(); }

}  // namespace

void register_global_proxy_commands(CommandTable& table) {
  table.sync("get_global_proxy_url", &get_global_proxy_url);
  table.sync("set_global_proxy_url", &set_global_proxy_url, "url");
  table.sync("get_upstream_proxy_status", &net::upstream_proxy_status);
  table.async("test_proxy_url", &test_proxy_url, "url");
  table.async("scan_local_proxies", &scan_local_proxies);
}

}  // namespace quilvane
