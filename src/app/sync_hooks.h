// What the sync service asks of the other services when an import, a download or a review changes the data.
#pragma once

#include <memory>

#include "commands/app_state.h"
#include "skills/skill_service.h"
#include "store/database.h"
#include "sync/sync_service.h"

namespace quilvane {

/// The sync service's hooks into the providers, MCP, prompts, skills and the takeover. Each that writes the
/// tools' files runs under a laid-over plan, as a command that writes them does, also where a background
/// sync runs it; the skills store's lock and folder come from `skills` once it exists.
SyncHooks sync_hooks_for(AppState& state, Database& database, const std::unique_ptr<SkillService>& skills);

}  // namespace quilvane
