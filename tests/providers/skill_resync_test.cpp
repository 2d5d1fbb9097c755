#include "base/left_undone.h"
#include "provider_fixture.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

/// Records the tools whose skills were asked for, failing for one.
class RecordingSkills final : public SkillSync {
 public:
  Result<> sync_app_skills(AppType app, LeftUndone&) override {
    asked.push_back(app);
    if (app == AppType::Hermes) return fail_message("the folder is read-only");
    return {};
  }
  std::vector<AppType> asked;
};

TEST_F(ProviderServiceTest, SyncingEveryLiveFileReprojectsEveryToolsSkillsAndReportsEachFailure) {
  RecordingSkills skills;
  service_.set_skills(&skills);
  EXPECT_EQ(error_of(service_.sync_all_current_providers_live(files_, undone)),
            "部分 live 配置同步失败: skill/hermes: the folder is read-only");
  EXPECT_EQ(skills.asked, std::vector<AppType>(kAllApps.begin(), kAllApps.end()));
}

}  // namespace
}  // namespace quilvane::test
