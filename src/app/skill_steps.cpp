#include "app/skill_steps.h"

#include "base/log.h"
#include "store/library_store.h"

namespace quilvane {

void run_skill_startup_steps(SkillService& skills, Database& database) {
  if (auto added = init_default_skill_repos(database); !added) {
    log::warn("✗ Failed to initialize default skill repos: {}", added.error());
  } else if (*added > 0) {
    log::info("✓ Initialized {} default skill repositories", *added);
  }
  skills.run_startup_migration();
}

}  // namespace quilvane
