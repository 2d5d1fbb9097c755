#include "model/model_image_support.h"

#include <gtest/gtest.h>

namespace quilvane::test {
namespace {

TEST(ModelImageSupport, DeclarationsWinAndKnownTextOnlyNamesAreFound) {
  for (const char* name : {"deepseek-chat", "models/DeepSeek-Chat", "models/models/deepseek-chat",
                           "vendor/deepseek-chat", " deepseek-chat [1m] "})
    EXPECT_EQ(model_image_support(name, std::nullopt, true), ImageSupport::Unsupported) << name;
  EXPECT_EQ(model_image_support("deepseek-chat-v2", std::nullopt, true), ImageSupport::Unknown);
  EXPECT_EQ(model_image_support("deepseek-chat", true, true), ImageSupport::Supported);
  EXPECT_EQ(model_image_support("gpt", false, false), ImageSupport::Unsupported);
  EXPECT_EQ(model_image_support("deepseek-chat", std::nullopt, false), ImageSupport::Unknown);
}

TEST(ModelImageSupport, NamesMatchBehindAProviderSegment) {
  EXPECT_TRUE(model_names_match("vendor/m", "m"));
  EXPECT_TRUE(model_names_match("m", "other/m"));
  EXPECT_TRUE(model_names_match("a/m", "b/M [1m]"));
  EXPECT_FALSE(model_names_match("m", "m2"));
  EXPECT_FALSE(model_names_match("", ""));
}

}  // namespace
}  // namespace quilvane::test
