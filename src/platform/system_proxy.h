// The proxy that the user's session asks programs to use: on Linux, the standard proxy variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvane {

struct SystemProxyVariable {
  std::string name;
  std::string value;  ///< Trimmed, never empty.
};

/// The variables that are set, in the order HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY,
/// all_proxy.
std::vector<SystemProxyVariable> system_proxy_variables();

/// The proxy for a request to a target of `scheme` ("http" or "https"), or nothing for a direct connection:
/// the variable of that scheme, else ALL_PROXY; the lower-case name is read first. A host that NO_PROXY
/// names is reached directly.
std::optional<std::string> system_proxy_for(std::string_view scheme, std::string_view host);

}  // namespace quilvane
