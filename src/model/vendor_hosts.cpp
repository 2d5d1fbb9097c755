/*
 * Answers which hosts and client ids are in force, separately for accounts and for quota queries.
 * Each getter tries the table set by the program, then the test home's file, then the built-in
 * values. One mutex guards both sets of state, and callers get copies, so a later change does not
 * reach a table already fetched.
 */
#include "model/vendor_hosts.h"

#include <mutex>

#include "base/log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane::vendor_hosts {

namespace {

std::mutex table_mutex;
std::optional<OAuthVendors> chosen;
/// Read once for each test home.
std::optional<std::pair<Path, OAuthVendors>> read_for_home;

// Runs with `table_mutex` held, so it must not call the getters or setters below, which lock it
// again.
OAuthVendors from_test_home() {
  const std::optional<Path> home = test_home_dir();
  if (!home) return {};
  const auto text = read_text_file_if_exists(*home / "oauth-vendors.json");
  if (!text || !*text) return {};
  auto vendors = from_json_text<OAuthVendors>(**text);
  if (!vendors) {
    log::warn("oauth-vendors.json of the test home is ignored: {}", vendors.error());
    return {};
  }
  return std::move(*vendors);
}

std::optional<QuotaHosts> chosen_quota_hosts;
std::optional<std::pair<Path, QuotaHosts>> quota_hosts_for_home;

QuotaHosts quota_hosts_from_test_home(const Path& home) {
  const auto text = read_text_file_if_exists(home / "quota-hosts.json");
  if (!text || !*text) return {};
  auto hosts = from_json_text<QuotaHosts>(**text);
  if (!hosts) {
    log::warn("quota-hosts.json of the test home is ignored: {}", hosts.error());
    return {};
  }
  return std::move(*hosts);
}

}  // namespace

QuotaHosts quota_hosts() {
  const std::lock_guard lock(table_mutex);
  if (chosen_quota_hosts) return *chosen_quota_hosts;
  const std::optional<Path> home = test_home_dir();
  if (!home) return {};
  // The path is kept beside the table so that a change of home reads the new file. Within one home
  // the first result stays, even the built-in values after a failed read.
  if (!quota_hosts_for_home || quota_hosts_for_home->first != *home)
    quota_hosts_for_home.emplace(*home, quota_hosts_from_test_home(*home));
  return quota_hosts_for_home->second;
}

void set_quota_hosts(std::optional<QuotaHosts> hosts) {
  const std::lock_guard lock(table_mutex);
  // `std::nullopt` drops the choice, and the test home's or built-in values apply again.
  chosen_quota_hosts = std::move(hosts);
}

OAuthVendors oauth_vendors() {
  const std::lock_guard lock(table_mutex);
  if (chosen) return *chosen;
  const std::optional<Path> home = test_home_dir();
  if (!home) return {};
  if (!read_for_home || read_for_home->first != *home) read_for_home.emplace(*home, from_test_home());
  return read_for_home->second;
}

void set_oauth_vendors(OAuthVendors vendors) {
  const std::lock_guard lock(table_mutex);
  chosen = std::move(vendors);
}

}  // namespace quilvane::vendor_hosts
