// OpenCode's model list, from its own program run against a configuration folder of the test.
#include "quota/opencode_models.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "support/temp_home.h"

namespace quilvane::quota {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Reads OpenCode models in two ways: from fixed text through the line parser, and from the real
// program started on a configuration written for the test. The parser splits at the first slash,
// so a/x/y is model x/y of provider a, and returns the valid lines sorted and without repeats.
TEST(OpenCodeModels, OnlyProviderSlashModelLinesCount) {
  const auto models = parse_opencode_model_lines(
      "b/m1\r\na/x/y\nb/m1\nno-slash\n/empty\nempty/\nbad id/m\np/has space\n\xff/m\n"
      // Unicode white space around a line is trimmed; inside the id it fails the line, as a C1 control does.
      "  c/m\nc/m \nc/m\u00a0\nd/m\u0085x\nd/m\u0090\n");
  EXPECT_THAT(models, ElementsAre(OpenCodeProviderModel{"a", "x/y"}, OpenCodeProviderModel{"b", "m1"},
                                  OpenCodeProviderModel{"c", "m"}));
  EXPECT_EQ(write_json(to_json(models[0])), R"({"providerId":"a","modelId":"x/y"})");
}

TEST(OpenCodeModels, TheRealProgramListsTheConfiguredProvider) {
  test::TempHome home;
  // The folders are moved into the temporary home before the program starts, as a child process
  // inherits the environment it finds then.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  const std::string path = get_env("PATH").value_or("");
  setenv("PATH", (std::string(OPENCODE_BIN_DIR) + ":" + path).c_str(), 1);
  home.write(get_opencode_config_dir() / "opencode.json",
             R"({"provider":{"myvendor":{"npm":"@ai-sdk/openai-compatible","models":{"coder-9":{}}}}})");

  const auto models = discover_opencode_models();
  // PATH is put back before the assertion, which would leave the test at once on failure.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_THAT(*models, Contains(OpenCodeProviderModel{"myvendor", "coder-9"}));

  // With no real folder to search, the program cannot be found, so the not-installed error is
  // reached.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(
      discover_opencode_models().error().text(),
      "无法读取 OpenCode 的模型列表: opencode is not installed (Failed to load OpenCode models: opencode is "
      "not installed)");
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace quilvane::quota
