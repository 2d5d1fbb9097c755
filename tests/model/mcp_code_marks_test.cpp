// The command a stdio MCP server runs, as its review shows it: a line a shell reads back into the same words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/outside_input.h"
#include "support/expect.h"

namespace quilvane {
namespace {

TEST(McpCodeMarks, TheCommandLineQuotesEachArgumentAShellWouldSplitOrExpand) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"command":"npx","args":["-y","srv","--port=8080","a/b.js"]})", "npx -y srv --port=8080 a/b.js"},
      {R"({"command":"mcp-remote","args":["--header","Authorization: Bearer ${TOKEN}"]})",
       "mcp-remote --header 'Authorization: Bearer ${TOKEN}'"},
      {R"({"command":"/opt/my tools/srv","args":["it's","",";rm -rf ~",1]})",
       R"('/opt/my tools/srv' 'it'\''s' '' ';rm -rf ~' 1)"},
  };
  for (const auto& [server, line] : cases) {
    const auto marks = mcp_server_code_marks("s", test::json(server));
    ASSERT_FALSE(marks.empty()) << server;
    EXPECT_EQ(marks.front().value, line) << server;
  }
}

}  // namespace
}  // namespace quilvane
