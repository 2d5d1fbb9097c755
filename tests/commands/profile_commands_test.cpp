/*
 * Takes one profile from capture to deletion through the commands, while the providers and MCP
 * server it captures are arranged directly through state_. The setup is changed between capture
 * and apply, so the answer shows what can be brought back and what is only warned about. The id
 * given by create_profile is used in the later steps, so they must run in this order.
 */
#include <cstdio>

#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "base/left_undone.h"
#include "command_fixture.h"
#include "commands/app_state.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "skills/skill_service.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// The tests write under no plan.
Files no_plan;

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

using testing::HasSubstr;

class ProfileCommands : public CommandTest {
 protected:
  // The skill service is made from the fixture's database and managed beside the app state,
  // because a profile also captures skills. The tray callback only counts, so a test can tell how
  // often a refresh was asked for.
  ProfileCommands() {
    manage_app_state();
    skills_ = std::make_unique<SkillService>(*database_);
    states_.manage(*skills_);
    app_.refresh_tray_menu = [this] { ++tray_refreshes_; };
  }
  // The id doubles as the display name, and the key is what makes one provider's settings differ
  // from another's.
  void add_claude(std::string id, std::string key) {
    Provider provider;
    provider.id = id;
    provider.name = id;
    provider.settings_config = JsonObject{
        {"env", JsonObject{{"ANTHROPIC_AUTH_TOKEN", key}, {"ANTHROPIC_BASE_URL", "https://a.test"}}}};
    must(state_->providers.add_provider(no_plan, AppType::Claude, std::move(provider), true, undone));
  }

  std::unique_ptr<SkillService> skills_;
  int tray_refreshes_ = 0;
};

TEST_F(ProfileCommands, CapturesAToolAndAppliesItAgainWithWarningsForWhatIsGone) {
  home_.write(".claude.json", "{}");
  add_claude("one", "k1");
  add_claude("two", "k2");
  // Switching explicitly makes "one" current whatever adding the two providers did, so the capture
  // below has a known answer.
  must(state_->providers.switch_provider(no_plan, AppType::Claude, "one", undone));
  McpServer server{"m", "m", json(R"({"command":"srv"})"), {}, {}, {}, {}, {}};
  server.apps.set(AppType::Claude, true);
  must(state_->mcp.upsert_server(no_plan, server, undone));

  const Answer made = call("create_profile", R"({"name":"  Work  ","scope":"claude"})");
  ASSERT_TRUE(made.ok) << made.text;
  const Json profile = json(made.text);
  const std::string id(profile.at("id").as_string());
  EXPECT_EQ(profile.at("name"), Json("Work"));
  // Only the captured scope is filled in. For Claude, [] means captured with nothing switched on,
  // as with skills here, while null under the other tools means not captured. The prompt is null
  // for Claude as well, because the test makes no prompt.
  EXPECT_EQ(profile.at("payload"), json(R"({"providers":{"claude":"one","claude-desktop":null,"codex":null},)"
                                        R"("mcp":{"claude":["m"],"claude-desktop":null,"codex":null},)"
                                        R"("skills":{"claude":[],"claude-desktop":null,"codex":null},)"
                                        R"("prompts":{"claude":null,"claude-desktop":null,"codex":null}})"));
  // Ten digits pin the unit to seconds; a present-day time in milliseconds has thirteen.
  EXPECT_EQ(std::to_string(profile.at("createdAt").as_int64()).size(), 10u);

  // Moves the live setup away from the profile: another provider is current, the server is off for
  // Claude, and the captured provider no longer exists.
  must(state_->providers.switch_provider(no_plan, AppType::Claude, "two", undone));
  must(state_->mcp.toggle_app(no_plan, "m", AppType::Claude, false, undone));
  must(state_->providers.delete_provider(no_plan, AppType::Claude, "one"));

  const Answer applied = call("apply_profile", fmt::format(R"({{"id":"{}","scope":"claude"}})", id));
  ASSERT_TRUE(applied.ok) << applied.text;
  // A missing provider does not fail the apply. It becomes a warning, and the rest of the profile
  // still goes in, which the server being on again confirms.
  EXPECT_EQ(json(applied.text),
            json(R"([{"kind":"profile_provider_gone","params":{"tool":"claude","provider":"one"},)"
                 R"("detail":"[claude] provider 'one' no longer exists, skipped"}])"));
  EXPECT_TRUE(must(state_->mcp.get_all_servers()).find("m")->apps.get(AppType::Claude));
  const std::string lines = shell_lines();
  EXPECT_THAT(lines, HasSubstr("provider-switched"));
  EXPECT_THAT(lines, HasSubstr(fmt::format(R"("profileId":"{}")", id)));
  // The counter runs from the start of the test, so one apply asks for a single refresh however
  // many parts it restores.
  EXPECT_EQ(tray_refreshes_, 1);

  const Json listed = json(call("list_profiles").text);
  // The keys here are spelled claudeDesktop, unlike the claude-desktop of the payload.
  EXPECT_EQ(listed.at("currentIds"),
            json(fmt::format(R"({{"claude":"{}","claudeDesktop":null,"codex":null}})", id)));
  ASSERT_EQ(listed.at("profiles").as_array().size(), 1u);

  EXPECT_TRUE(call("update_profile", fmt::format(R"({{"id":"{}","name":"Home"}})", id)).ok);
  EXPECT_EQ(call("update_profile", fmt::format(R"({{"id":"{}","resnapshot":true}})", id)),
            (Answer{false, write_json(Json("无效输入: Resnapshot requires a profile scope"))}));
  // Scopes are matched exactly, so a capital letter is enough to be refused. The name below is
  // judged after trimming, so three spaces count as empty.
  EXPECT_EQ(call("create_profile", R"({"name":"x","scope":"Claude"})"),
            (Answer{false, write_json(Json("无效输入: Unknown profile scope: Claude"))}));
  EXPECT_EQ(call("create_profile", R"({"name":"   ","scope":"claude"})"),
            (Answer{false, write_json(Json("无效输入: Profile name is empty"))}));

  // A profile captured for Claude only, applied to Codex, marks itself current there and says so.
  const Answer other = call("apply_profile", fmt::format(R"({{"id":"{}","scope":"codex"}})", id));
  ASSERT_TRUE(other.ok) << other.text;
  EXPECT_THAT(other.text, HasSubstr("no codex configuration captured in this project yet"));

  EXPECT_TRUE(call("delete_profile", fmt::format(R"({{"id":"{}"}})", id)).ok);
  // By now the profile was current for both Claude and Codex; deleting it has to clear both marks,
  // not just the list entry.
  EXPECT_EQ(json(call("list_profiles").text),
            json(R"({"profiles":[],"currentIds":{"claude":null,"claudeDesktop":null,"codex":null}})"));
}

}  // namespace
}  // namespace quilvane::test
