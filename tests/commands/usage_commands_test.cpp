// The usage commands as the window calls them.
#include <gmock/gmock.h>

#include "command_fixture.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

class UsageCommands : public CommandTest {};

// An app this program does not know (one a newer program synced in) spends nothing here and has no limits:
// an answer to show, not an error.
TEST_F(UsageCommands, ALimitCheckOfAnyAppOrProviderAnswersItsSpend) {
  for (const std::string_view app : {"claude", "no-such-app", ""}) {
    SCOPED_TRACE(app);
    const Answer answer = call("check_provider_limits",
                               write_json(Json(JsonObject{{"providerId", "nobody"}, {"appType", app}})));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json(answer.text),
              json(R"({"providerId":"nobody","dailyUsage":"0.000000","dailyLimit":null,"dailyExceeded":false,
                                          "monthlyUsage":"0.000000","monthlyLimit":null,"monthlyExceeded":false})"));
  }
}

}  // namespace
}  // namespace quilvane::test
