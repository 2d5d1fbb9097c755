// Claude Code's own sign-in (`.credentials.json`), read for the subscription quota; never written.
#pragma once

#include "base/json.h"
#include "tools/tool_credentials.h"

namespace quilvane::tools::claude {

ToolCredentials read_claude_oauth_credentials();
/// `expiresAt` in Unix seconds (up to 10^12) or milliseconds, or as a date text.
bool claude_oauth_entry_expired(const Json& expires_at);

}  // namespace quilvane::tools::claude
