// Applying a profile as the window and the tray do: the apply, the proxy stop it may call for, the events.
#pragma once

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "skills/skill_service.h"

namespace quilvane {

/// Who asks for the apply, which its log lines name.
enum class ProfileApplyFrom { Window, Tray };

/// Answers the apply's warnings; "provider-switched" and "profile-applied" go out and the tray is rebuilt.
/// `skills` turns a skill on or off in the tools' folders too; without it only the stored flags change.
Result<std::vector<Warning>> apply_profile_and_notify(AppHandle& app, AppState& state, Files& files,
                                                      SkillService* skills, std::string id, std::string scope,
                                                      ProfileApplyFrom from = ProfileApplyFrom::Window);

}  // namespace quilvane
