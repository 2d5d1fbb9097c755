// Grok Build's own sign-in (`auth.json`), read for its billing quota; never written.
#pragma once

#include <string_view>

#include "tools/tool_credentials.h"

namespace quilvane::tools::grok {

/// The entry named after the sign-in service's origin (`auth_origin` followed by "::") wins, the last one
/// of them; else the last one whose name holds "/sign-in".
ToolCredentials read_grok_build_credentials(std::string_view auth_origin);

}  // namespace quilvane::tools::grok
