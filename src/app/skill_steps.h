// The skill service's part in the start-up sequence, and the provider service's way into it.
#pragma once

#include <memory>

#include "platform/thread_files.h"
#include "providers/provider_service.h"
#include "skills/skill_service.h"
#include "sync/sync_service.h"

namespace quilvane {

class SkillSyncBridge final : public SkillSync {
 public:
  explicit SkillSyncBridge(SkillService& skills) : skills_(skills) {}
  Result<> sync_app_skills(AppType app, LeftUndone& undone) override {
    return with_thread_files(
        [&](Files& files) { return skills_.sync_app_skills_locked(files, app, undone); });
  }

 private:
  SkillService& skills_;
};

/// The sync service's way to the skill store: its lock and its folder, from when the skill service exists.
void add_skill_hooks(SyncHooks& hooks, const std::unique_ptr<SkillService>& skills);

/// The built-in repositories (once), then the migration of skills that an older schema kept per tool.
void run_skill_startup_steps(SkillService& skills, Database& database);

}  // namespace quilvane
