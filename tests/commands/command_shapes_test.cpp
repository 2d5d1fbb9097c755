#include "commands/command_shapes.h"

#include <gmock/gmock.h>

#include "commands/command_groups.h"
#include "commands/command_table.h"
#include "model/mcp_server.h"

namespace quilvane {
namespace {

using ::testing::HasSubstr;

enum class Mode { Direct, Proxy };
constexpr auto enum_names(Mode) {
  return std::to_array<EnumName<Mode>>({{Mode::Direct, "direct"}, {Mode::Proxy, "proxy"}});
}

struct Inner {
  std::string url;
  static constexpr auto fields = record("Inner", required("url", &Inner::url));
};

struct Shown {
  std::string id;
  std::optional<std::int64_t> last_used;
  std::optional<std::string> note;
  bool on = false;
  Mode mode = Mode::Direct;
  std::vector<Inner> inners;
  OrderedMap<Inner> keyed;
  Json anything;
  Json flags;
  McpApps apps;
  std::vector<std::optional<std::string>> maybe;
  static constexpr auto fields =
      record("Shown", required("id", &Shown::id), optional("lastUsed", &Shown::last_used).omit_none(),
             optional("note", &Shown::note), defaulted("on", &Shown::on), required("mode", &Shown::mode),
             required("inners", &Shown::inners), required("keyed", &Shown::keyed),
             required("any-thing", &Shown::anything),
             required("flags", &Shown::flags).holds<std::map<std::string, bool>>(),
             defaulted("apps", &Shown::apps), required("maybe", &Shown::maybe));
};

// What the window is told of a command: its arguments by their keys (an optional one may be left out), its
// answer's shape, and each record as an interface of its members, named once. A record is told as the core
// writes it, where every member but one left out when empty is there and one left out when none is never
// null, and, where that differs, as it reads it ("Sent"); a JSON member is `unknown` unless it says what it
// holds.
TEST(CommandShapes, ArgumentsAnswersAndRecordsAreTheHandlersOwn) {
  CommandTable table;
  table.sync(
      "save",
      [](std::string app, std::optional<bool> quiet, Shown shown) -> Result<Inner> {
        return Inner{app + (quiet ? "" : "!") + shown.id};
      },
      "app", "quiet", "shown");
  table.sync("nothing", [] {});
  command_shapes::Types types;
  const auto shapes = table.shapes(types);
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[0].name, "nothing");
  EXPECT_EQ(shapes[0].arguments, "{}");
  EXPECT_EQ(shapes[0].answer, "null");
  EXPECT_EQ(shapes[1].arguments, "{ app: string; quiet?: boolean | null; shown: ShownSent }");
  EXPECT_EQ(shapes[1].answer, "Inner");
  const std::string declared = types.declarations();
  const std::string tools =
      "claude: boolean; codex: boolean; gemini: boolean; grokbuild: boolean; opencode: "
      "boolean; hermes: boolean";
  EXPECT_THAT(declared, HasSubstr("export interface McpApps { " + tools + " }"));
  EXPECT_THAT(
      declared,
      HasSubstr("export interface Shown { id: string; lastUsed?: number; note: string | null; on: boolean; "
                "mode: \"direct\" | \"proxy\"; inners: Inner[]; keyed: Record<string, Inner>; "
                "\"any-thing\": unknown; flags: Record<string, boolean>; apps: McpApps; "
                "maybe: (string | null)[] }"));
  EXPECT_THAT(
      declared,
      HasSubstr("export interface ShownSent { id: string; lastUsed?: number | null; note?: string | null; "
                "on?: boolean; mode: \"direct\" | \"proxy\"; inners: Inner[]; keyed: Record<string, "
                "Inner>; \"any-thing\": unknown; flags: Record<string, boolean>; apps?: McpAppsSent; "
                "maybe: (string | null)[] }"));
  // A record read as it is written has one name.
  EXPECT_THAT(declared, HasSubstr("export interface Inner { url: string }"));
  EXPECT_THAT(declared, testing::Not(HasSubstr("InnerSent")));
}

// Every command of the program has its shapes, and those of the provider form's fields are what it sends.
TEST(CommandShapes, EveryRegisteredCommandIsDescribed) {
  command_shapes::Types types;
  const auto shapes = command_table().shapes(types);
  EXPECT_EQ(shapes.size(), command_table().size());
  const auto shape_of = [&](std::string_view name) {
    const auto found = std::ranges::find(shapes, name, &CommandTable::Shape::name);
    return found == shapes.end() ? std::string("<none>") : found->arguments + " => " + found->answer;
  };
  EXPECT_EQ(
      shape_of("read_provider_fields"),
      "{ app: string; settings: unknown[]; metas?: (ProviderMetaSent | null)[] | null } => (ProviderRecord | "
      "null)[]");
  EXPECT_EQ(shape_of("write_provider_fields"),
            "{ app: string; settings: unknown; fields: ProviderFieldsSent; id?: string | null; name?: string "
            "| null } "
            "=> unknown");
}

}  // namespace
}  // namespace quilvane
