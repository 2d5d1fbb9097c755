#include "commands/command_effects.h"

#include <set>
#include <string>

#include <gmock/gmock.h>

#include "commands/command_groups.h"

namespace quilvane {
namespace {

// The tests that loop over the writing commands take them from this list: a command the list does not hold
// would be left out of them unseen.
TEST(CommandEffects, ListEveryRegisteredCommandOnce) {
  std::set<std::string, std::less<>> listed;
  for (const CommandEffect& effect : command_effects()) {
    EXPECT_TRUE(listed.insert(std::string(effect.name)).second) << effect.name << " is listed twice";
    EXPECT_LE(effect.writes, unsigned{kWritesBoth | kWritesOwnFiles}) << effect.name;
  }
  std::set<std::string, std::less<>> registered;
  for (const std::string_view name : command_table().names()) registered.emplace(name);
  EXPECT_EQ(listed, registered);
  EXPECT_EQ(command_writes("switch_provider"), std::optional<unsigned>(kWritesBoth));
  EXPECT_EQ(command_writes("no_such_command"), std::nullopt);
}

}  // namespace
}  // namespace quilvane
