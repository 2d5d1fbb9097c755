#include "model/vendor_hosts.h"

#include <mutex>

namespace quilvane::vendor_hosts {

namespace {

std::mutex table_mutex;

OAuthVendors& table() {
  static OAuthVendors vendors;
  return vendors;
}

}  // namespace

OAuthVendors oauth_vendors() {
  const std::lock_guard lock(table_mutex);
  return table();
}

void set_oauth_vendors(OAuthVendors vendors) {
  const std::lock_guard lock(table_mutex);
  table() = std::move(vendors);
}

}  // namespace quilvane::vendor_hosts
