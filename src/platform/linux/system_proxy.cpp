/*
 * Reads the proxy settings from the environment. `system_proxy_for` first asks whether the host is
 * exempt, then takes the scheme's own variable and last the one for all schemes;
 * `system_proxy_variables` lists what is set without choosing.
 */
#include "platform/system_proxy.h"

#include "base/text.h"
#include "platform/environment.h"

namespace quilvane {
namespace {

std::optional<std::string> variable(const char* name) {
  const std::optional<std::string> value = get_env(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

std::optional<std::string> first_of(const char* lower, const char* upper) {
  // Lower case wins; a blank value counts as unset and lets the upper-case one decide.
  if (auto value = variable(lower)) return value;
  return variable(upper);
}

/// NO_PROXY: "*", or names and addresses separated by commas or blanks; a name also covers its subdomains,
/// with or without a leading dot.
bool bypassed(std::string_view host) {
  const std::optional<std::string> list = first_of("no_proxy", "NO_PROXY");
  if (!list) return false;
  // Brackets go from both sides, so "[::1]" matches an entry "::1".
  const std::string bare = ascii_lower(trim_end(trim_start(host, "["), "]"));
  for (std::string_view entry : split(replace_all(*list, ",", " "), " ")) {
    entry = trim(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const std::string name = ascii_lower(trim_end(trim_start(trim_start(entry, "."), "["), "]"));
    // The added dot keeps to whole labels: "example.com" covers "api.example.com" but not
    // "notexample.com".
    if (bare == name || (bare.size() > name.size() && bare.ends_with("." + name))) return true;
  }
  return false;
}

}  // namespace

std::vector<SystemProxyVariable> system_proxy_variables() {
  std::vector<SystemProxyVariable> found;
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (auto value = variable(name)) found.push_back({name, std::move(*value)});
  }
  return found;
}

std::optional<std::string> system_proxy_for(std::string_view scheme, std::string_view host) {
  if (bypassed(host)) return std::nullopt;
  // Any scheme but "https" takes the HTTP variables.
  std::optional<std::string> proxy =
      scheme == "https" ? first_of("https_proxy", "HTTPS_PROXY") : first_of("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = first_of("all_proxy", "ALL_PROXY");
  return proxy;
}

}  // namespace quilvane
