// Gemini CLI's settings.json may hold comments and trailing commas: an MCP change edits only its entry.
#include "mcp/mcp_projection.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/tool_registry.h"

namespace quilvane::test {
namespace {

TEST(GeminiMcp, ServersChangeInAFileWithCommentsAndTheRestOfItsTextStays) {
  TempHome home;
  const std::string hand =
      "{\n  // my theme\n  \"theme\": \"Dracula\",\n  \"mcpServers\": {\n"
      "    \"hand\": { \"command\": \"h\" }, // keep\n  },\n}\n";
  home.write(".gemini/settings.json", hand);
  const auto gemini = make_mcp_projection(AppType::Gemini);

  must(gemini->write_server("fetch", json(R"({"type":"stdio","command":"uvx","args":["fetch"]})")));
  const std::string written = home.read(".gemini/settings.json");
  EXPECT_NE(written.find("// my theme"), std::string::npos) << written;
  EXPECT_NE(written.find("// keep"), std::string::npos) << written;
  const OrderedMap<Json> servers = must(gemini->read_servers());
  ASSERT_TRUE(servers.contains("fetch") && servers.contains("hand"));
  EXPECT_EQ(JsonView(*servers.find("fetch"))["command"], "uvx");

  must(gemini->remove_server("fetch"));
  const std::string removed = home.read(".gemini/settings.json");
  EXPECT_NE(removed.find("// my theme"), std::string::npos) << removed;
  EXPECT_NE(removed.find("// keep"), std::string::npos) << removed;
  EXPECT_EQ(must(gemini->read_servers()).size(), 1u);
}

}  // namespace
}  // namespace quilvane::test
