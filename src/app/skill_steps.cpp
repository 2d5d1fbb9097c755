#include "app/skill_steps.h"

#include "base/log.h"
#include "store/library_store.h"

namespace quilvane {

void add_skill_hooks(SyncHooks& hooks, const std::unique_ptr<SkillService>& skills) {
  hooks.lock_skills_write = [&skills]() -> std::shared_ptr<void> {
    if (!skills) return nullptr;
    return std::make_shared<std::unique_lock<std::shared_mutex>>(skills->state_lock());
  };
  hooks.lock_skills_read = [&skills]() -> std::shared_ptr<void> {
    if (!skills) return nullptr;
    return std::make_shared<std::shared_lock<std::shared_mutex>>(skills->state_lock());
  };
  hooks.skills_dir = [&skills]() -> Result<Path> {
    if (!skills) return fail_message("The skill service is not running yet");
    return skills->storage_dir();
  };
}

void run_skill_startup_steps(SkillService& skills, Database& database) {
  if (auto added = init_default_skill_repos(database); !added) {
    log::warn("✗ Failed to initialize default skill repos: {}", added.error());
  } else if (*added > 0) {
    log::info("✓ Initialized {} default skill repositories", *added);
  }
  with_thread_files([&](Files& files) { skills.run_startup_migration(files); });
  with_thread_files([&](Files& files) { skills.finish_interrupted_storage_move(files); });
  with_thread_files([&](Files& files) { skills.finish_interrupted_toggle(files); });
  with_thread_files([&](Files& files) { skills.finish_interrupted_uninstall(files); });
}

}  // namespace quilvane
