// Gemini CLI's settings.json may hold comments and trailing commas: an MCP change edits only its entry.
#include "mcp/mcp_projection.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/tool_registry.h"

namespace quilvane::test {
namespace {

/// The tests write under no plan.
Files no_plan;

TEST(GeminiMcp, ServersChangeInAFileWithCommentsAndTheRestOfItsTextStays) {
  TempHome home;
  // A strict JSON reader would refuse this text: it has comments, a comma after the last server
  // and one after the last member. The keep comment stands just behind the hand entry, right where
  // a server added after it would go, so the write has to work around it.
  const std::string hand =
      "{\n  // my theme\n  \"theme\": \"Dracula\",\n  \"mcpServers\": {\n"
      "    \"hand\": { \"command\": \"h\" }, // keep\n  },\n}\n";
  home.write(".gemini/settings.json", hand);
  const auto gemini = make_mcp_projection(AppType::Gemini);

  must(gemini->write_server(no_plan, "fetch", json(R"({"type":"stdio","command":"uvx","args":["fetch"]})")));
  const std::string written = home.read(".gemini/settings.json");
  EXPECT_NE(written.find("// my theme"), std::string::npos) << written;
  EXPECT_NE(written.find("// keep"), std::string::npos) << written;
  const OrderedMap<Json> servers = must(gemini->read_servers(no_plan));
  ASSERT_TRUE(servers.contains("fetch") && servers.contains("hand"));
  EXPECT_EQ(JsonView(*servers.find("fetch"))["command"], "uvx");

  // Both changes are judged on the text itself, since reading the servers back would not show a
  // lost comment. Taking out fetch leaves hand alone, hence the count of 1 below.
  must(gemini->remove_server(no_plan, "fetch"));
  const std::string removed = home.read(".gemini/settings.json");
  EXPECT_NE(removed.find("// my theme"), std::string::npos) << removed;
  EXPECT_NE(removed.find("// keep"), std::string::npos) << removed;
  EXPECT_EQ(must(gemini->read_servers(no_plan)).size(), 1u);
}

}  // namespace
}  // namespace quilvane::test
