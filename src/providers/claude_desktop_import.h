// Claude Desktop providers made from the user's Claude Code providers.
#pragma once

#include "store/database.h"

namespace quilvane {

/// Each Claude provider that Claude Desktop lacks becomes one, direct when its models are Claude's own,
/// else routed through the local gateway; gives how many were added. Nothing is made current.
Result<std::size_t> import_claude_desktop_providers_from_claude(Database& db);

}  // namespace quilvane
