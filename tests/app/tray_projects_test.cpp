#include <gmock/gmock.h>

#include "app/tray_menu.h"
#include "store/library_store.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

const TrayMenuItem* find_item(const std::vector<TrayMenuItem>& items, std::string_view id) {
  for (const TrayMenuItem& item : items) {
    if (item.id == id) return &item;
    if (const TrayMenuItem* inner = find_item(item.children, id)) return inner;
  }
  return nullptr;
}

TEST(TrayProjects, ListsTheProfilesUnderEachToolWithTheCurrentOneChecked) {
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  Database& db = *database;
  AppSettings settings;
  settings.language = "en";
  const TrayMenuSources sources{
      db, [](AppType) -> Result<std::optional<std::string>> { return std::nullopt; }, {}, {}, {}};
  EXPECT_EQ(find_item(must(create_tray_menu(settings, sources)).items, "submenu_projects"), nullptr);

  must(save_profile(db, ProfileRow{"p1", "Work", "{}", std::nullopt, 1, 1}));
  must(set_current_profile_id(db, "codex", "p1"));
  const TrayMenu menu = must(create_tray_menu(settings, sources));
  const TrayMenuItem* projects = find_item(menu.items, "submenu_projects");
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->label, "Projects");
  EXPECT_EQ(find_item(menu.items, "profile:codex:p1")->checked, true);
  EXPECT_EQ(find_item(menu.items, "profile:claude:p1")->checked, false);
  EXPECT_EQ(find_item(menu.items, "profile:claude:p1")->label, "Work");
}

}  // namespace
}  // namespace quilvane::test
