// Whether a tool's configured URL is the local proxy's address.
#pragma once

#include <string_view>

namespace quilvane {

/// Both texts trimmed of blanks and then of trailing slashes, compared byte for byte (letter case counts).
bool points_at_local_proxy(std::string_view url, std::string_view proxy_url);

}  // namespace quilvane
