// The Codex CLI's own sign-in (`auth.json`), read for the subscription quota; never written.
#pragma once

#include <string_view>

#include "tools/tool_credentials.h"

namespace quilvane::tools::codex {

ToolCredentials read_codex_subscription_credentials();
/// More than eight days since the CLI last refreshed its tokens.
bool codex_token_is_stale(std::string_view last_refresh);

}  // namespace quilvane::tools::codex
