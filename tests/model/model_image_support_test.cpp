#include "model/model_image_support.h"

#include <gtest/gtest.h>

namespace quilvane::test {
namespace {

TEST(ModelImageSupport, DeclarationsWinAndKnownTextOnlyNamesAreFound) {
  for (const char* name :
       {"deepseek-chat", "models/DeepSeek-Chat", "vendor/deepseek-chat", " deepseek-chat [1m] "})
    EXPECT_EQ(model_image_support(name, std::nullopt, true), ImageSupport::Unsupported) << name;
  EXPECT_EQ(model_image_support("deepseek-chat-v2", std::nullopt, true), ImageSupport::Unknown);
  EXPECT_EQ(model_image_support("deepseek-chat", true, true), ImageSupport::Supported);
  EXPECT_EQ(model_image_support("gpt", false, false), ImageSupport::Unsupported);
  EXPECT_EQ(model_image_support("deepseek-chat", std::nullopt, false), ImageSupport::Unknown);
}

}  // namespace
}  // namespace quilvane::test
