/*
 * Pins the exact strings an AppError yields, both display text and diagnostic form, and the JSON
 * text of a coded error. The first test walks a table whose rows pair an error with its two
 * expected strings, then checks the key and cause accessors. The second compares whole strings, so
 * member order, spacing and escaping all count.
 */
#include "base/app_error.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(AppError, DisplayTextsAndDiagnostics) {
  // Its message comes from the standard library, so the rows that use it depend on the platform's
  // wording.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  // The path ending in byte 0xFF is not valid UTF-8, and both forms must show U+FFFD in its place.
  // An empty English text still leaves its brackets, giving "不支持 ()".
  const std::tuple<AppError, std::string, std::string> cases[] = {
      {AppError::config(""), "配置错误: ", R"(Config(""))"},
      {AppError::message(""), "", R"(Message(""))"},
      {AppError::invalid_input("x"), "无效输入: x", R"(InvalidInput("x"))"},
      {AppError::io("/a/b\xFF", missing), "IO 错误: /a/b\uFFFD: No such file or directory",
       "Io { path: \"/a/b\uFFFD\", source: \"No such file or directory\" }"},
      {AppError::io_context("原子替换失败: a -> b", missing),
       "原子替换失败: a -> b: No such file or directory",
       R"(IoContext { context: "原子替换失败: a -> b", source: "No such file or directory" })"},
      {AppError::json("/s.json", "expected value at line 1 column 1"),
       "JSON 解析错误: /s.json: expected value at line 1 column 1",
       R"(Json { path: "/s.json", source: "expected value at line 1 column 1" })"},
      {AppError::json_serialize("bad"), "JSON 序列化失败: bad", R"(JsonSerialize { source: "bad" })"},
      {AppError::toml("/c.toml", "oops"), "TOML 解析错误: /c.toml: oops",
       R"(Toml { path: "/c.toml", source: "oops" })"},
      {AppError::http_status(404, "nope"), "HTTP 404: nope", R"(HttpStatus { status: 404, body: "nope" })"},
      {AppError::localized("unsupported_app", "不支持", ""), "不支持 ()",
       R"(Localized { key: "unsupported_app", zh: "不支持", en: "" })"},
      {AppError::database("locked"), "数据库错误: locked", R"(Database("locked"))"},
      {AppError::lock("x"), "锁获取失败: x", R"(Lock("x"))"},
      {AppError::conflict("x"), "并发冲突: x", R"(Conflict("x"))"},
      {AppError::mcp_validation("x"), "MCP 校验失败: x", R"(McpValidation("x"))"},
      {AppError::omo_config_not_found(), "OMO 配置文件不存在", "OmoConfigNotFound"},
      {AppError::all_providers_circuit_open(), "所有供应商已熔断，无可用渠道", "AllProvidersCircuitOpen"},
      {AppError::no_providers_configured(), "未配置供应商", "NoProvidersConfigured"},
  };
  for (const auto& [error, text, diagnostic] : cases) {
    EXPECT_EQ(error.text(), text);
    // The fmt formatter must agree with text(), since callers may print an error either way.
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(error.debug_text(), diagnostic);
  }
  EXPECT_EQ(AppError::localized("k", "中", "en").key(), "k");
  EXPECT_EQ(AppError::io("/a", missing).cause(), "No such file or directory");
  EXPECT_EQ(AppError::json("/a", "m").cause(), "m");
  // A plain message has no underlying error, which reads as nullopt and not as an empty string.
  EXPECT_EQ(AppError::message("m").cause(), std::nullopt);
}

TEST(AppError, CodedErrorsAreCompactJson) {
  EXPECT_EQ(format_coded_error("SKILL_NOT_FOUND", {{"directory", "技能/a"}}, "checkRepoUrl"),
            R"({"code":"SKILL_NOT_FOUND","context":{"directory":"技能/a"},"suggestion":"checkRepoUrl"})");
  // An empty context and an absent suggestion are still written, as {} and null, so all three
  // members are present.
  EXPECT_EQ(format_coded_error("X", {}, std::nullopt), R"({"code":"X","context":{},"suggestion":null})");
  // A repeated key keeps its last value: "a" is first 1, then the quoted "3", whose quotes come
  // out escaped.
  EXPECT_EQ(format_coded_error("X", {{"a", "1"}, {"b", "2"}, {"a", "\"3\""}}, std::nullopt),
            R"({"code":"X","context":{"a":"\"3\"","b":"2"},"suggestion":null})");
}

}  // namespace
}  // namespace quilvane::test
