#include "base/left_undone.h"

#include <fmt/format.h>

#include "support/expect.h"

namespace quilvane::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(LeftUndone, TheCommandGetsWhatItsStepsNamedOnceEach) {
  const Warning note = warning(Told::SwitchNoteLeft, {"claude"}, "full");
  const Warning mcp = warning(Told::McpSyncFailed, {"codex"}, "full");
  LeftUndone command;
  command.name(note);
  command.name(mcp);
  command.name(note);
  std::vector<Warning> answer{warning(Told::FormatNeedsTakeover, {"openai_chat"}), mcp};
  add_left_undone(answer, command);
  EXPECT_THAT(answer, ElementsAre(warning(Told::FormatNeedsTakeover, {"openai_chat"}), mcp, note));
  EXPECT_THAT(command.take(), IsEmpty());
}

// A warning and a failure are told as a kind of the table with its parameters under their names; the text of
// the cause goes along, and a failure of a kind of its own keeps it whatever wraps it.
TEST(Told, KindsCarryTheirParametersByNameAndTheCausesText) {
  const Warning mcp = warning(Told::McpSyncFailed, {"claude"}, AppError::message("disk full"));
  EXPECT_EQ(write_json(to_json(mcp)),
            R"({"kind":"mcp_sync_failed","params":{"tool":"claude"},"detail":"disk full"})");
  // Values past the kind's parameters are no parameters.
  EXPECT_EQ(warning(Told::ProxyLeftOn, {"extra"}).params.size(), 0u);

  const auto told = [](const AppError& error) { return write_json(told_failure(error)); };
  const std::pair<AppError, std::string_view> cases[] = {
      {AppError::io("/h/.claude.json", std::make_error_code(std::errc::is_a_directory)),
       R"("kind":"io","params":{"path":"/h/.claude.json"})"},
      {AppError::http_status(401, "no"), R"("kind":"upstream_refused_key","params":{"status":"401"})"},
      {AppError::http_status(500, "Invalid JSON"), R"("kind":"http_status","params":{"status":"500"})"},
      {AppError::localized("k", "坏了", "broken"),
       R"("kind":"localized","params":{"en":"broken","zh":"坏了"})"},
      {AppError::message("Address already in use").told_as(Told::PortInUse, {"15721"}),
       R"("kind":"port_in_use","params":{"port":"15721"})"},
      {AppError::message("outer").told_like(AppError::message("inner").told_as(Told::NoNetwork)),
       R"("kind":"no_network","params":{})"},
      {AppError::no_providers_configured(), R"("kind":"no_providers_configured","params":{})"},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(told(error), fmt::format(R"({{"message":{},{}}})", write_json(Json(error.text())), kind));
  }
  EXPECT_EQ(write_json(told_failure("plain", Told::CommandNotFound, {"nope"})),
            R"({"message":"plain","kind":"command_not_found","params":{"command":"nope"}})");
}

}  // namespace
}  // namespace quilvane::test
