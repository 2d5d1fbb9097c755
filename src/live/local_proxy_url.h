// Whether a tool's configured URL is the local proxy's address, and the key a taken-over tool carries.
#pragma once

#include <string_view>

namespace quilvane {

/// The key a taken-over tool carries instead of a real one; the proxy puts the provider's key in its place.
inline constexpr std::string_view kProxyManagedKey = "PROXY_MANAGED";

/// Both texts trimmed of blanks and then of trailing slashes, compared byte for byte (letter case counts).
bool points_at_local_proxy(std::string_view url, std::string_view proxy_url);

}  // namespace quilvane
