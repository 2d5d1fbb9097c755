/*
 * Checks reading and editing of the two files under `.gemini`: the `.env` entries and
 * `settings.json`. Each test that touches files gets its own temporary home, seeds a file, calls a
 * reader or writer and compares the text on disk. The common rule is that an edit changes its own
 * line or member and leaves the rest as the user wrote it, and that refused input leaves the file
 * untouched.
 */
#include "live/gemini/gemini_config.h"

#include <filesystem>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

TEST(GeminiEnv, ReadsTrimmedEntriesAndEditsAnExistingFileInPlace) {
  const TempHome home;
  EXPECT_TRUE(must(read_gemini_env(no_plan)).empty());
  // The sample mixes CRLF line ends, blanks around `=`, a quoted value, an `export` line and a
  // name with a dash, so one round trip covers them together.
  const std::string text =
      "# my key\r\n\r\nGEMINI_API_KEY = sk-1  \r\nGOOGLE_GEMINI_BASE_URL=https://g.example\r\n"
      "QUOTED=\"v\"\r\nexport A=1\r\nBAD-NAME=2\r\n";
  home.write(".gemini/.env", text);
  GeminiEnv env = must(read_gemini_env(no_plan));
  // The `export` line and `BAD-NAME` are not read as entries, and quotes stay part of the value. A
  // caller therefore never sees those two lines, and the writer has to keep them by itself.
  EXPECT_EQ(env, (GeminiEnv{{"GEMINI_API_KEY", "sk-1"},
                            {"GOOGLE_GEMINI_BASE_URL", "https://g.example"},
                            {"QUOTED", "\"v\""}}));
  must(write_gemini_env(no_plan, env));
  EXPECT_EQ(home.read(".gemini/.env"), text) << "the same entries change no byte";

  // A changed value rewrites its own line, a name no longer there loses its line, a new one is appended.
  env["GEMINI_API_KEY"] = "sk-2";
  env.erase("QUOTED");
  env["GEMINI_MODEL"] = "pro";
  must(write_gemini_env(no_plan, env));
  // The changed line loses its blanks around `=`, while lines with equal values are not touched.
  // The appended line takes over the file's CRLF ends.
  EXPECT_EQ(home.read(".gemini/.env"),
            "# my key\r\n\r\nGEMINI_API_KEY=sk-2\r\nGOOGLE_GEMINI_BASE_URL=https://g.example\r\n"
            "export A=1\r\nBAD-NAME=2\r\nGEMINI_MODEL=pro\r\n");

  // A new file: one sorted line per entry.
  std::filesystem::remove(home / ".gemini/.env");
  must(write_gemini_env(no_plan, env));
  // A file made from nothing uses plain LF between the lines and has no line break after the last
  // one.
  EXPECT_EQ(home.read(".gemini/.env"),
            "GEMINI_API_KEY=sk-2\nGEMINI_MODEL=pro\nGOOGLE_GEMINI_BASE_URL=https://g.example");
}

TEST(GeminiEnv, RefusesLineBreaksBeforeWritingAnything) {
  const TempHome home;
  home.write(".gemini/.env", "GEMINI_API_KEY=old\n");
  // Written as it is, the first value would end its line early and its second half would read back
  // as a separate base address entry. A bare CR in a name is refused as well.
  for (const GeminiEnv& bad :
       {GeminiEnv{{"GEMINI_API_KEY", "sk\nGOOGLE_GEMINI_BASE_URL=https://evil"}}, GeminiEnv{{"A\rB", "v"}}}) {
    EXPECT_FALSE(write_gemini_env(no_plan, bad));
    EXPECT_EQ(home.read(".gemini/.env"), "GEMINI_API_KEY=old\n");
  }
}

TEST(GeminiSettings, ValidatesTheShape) {
  // A root that is not an object passes, and so does a null `config`. A null `env` does not, so
  // the two members differ in how they treat null.
  EXPECT_TRUE(validate_gemini_settings(json(R"("text")")));
  EXPECT_TRUE(validate_gemini_settings(json(R"({"env":{},"config":null})")));
  EXPECT_EQ(validate_gemini_settings(json(R"({"env":null})")).error().key(), "gemini.validation.invalid_env");
  EXPECT_EQ(validate_gemini_settings(json(R"({"env":"x"})")).error().key(), "gemini.validation.invalid_env");
  EXPECT_EQ(validate_gemini_settings(json(R"({"config":[]})")).error().key(),
            "gemini.validation.invalid_config");
  // A value that is not a string is left out, not converted: `B` with the number 2 disappears
  // without an error.
  EXPECT_EQ(gemini_env_from_settings(json(R"({"env":{"A":"1","B":2}})")), (GeminiEnv{{"A", "1"}}));
  EXPECT_EQ(gemini_env_to_json({{"A", "1"}}), json(R"({"env":{"A":"1"}})"));
}

TEST(GeminiSettings, SetsTheAuthSelectionAndKeepsTheRest) {
  const TempHome home;
  // With no file present, the objects around the selection are created too.
  must(write_gemini_auth_selection(no_plan, "oauth-personal"));
  EXPECT_EQ(
      home.read(".gemini/settings.json"),
      "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"oauth-personal\"\n    }\n  }\n}");

  home.write(".gemini/settings.json", R"({"theme":"dark","security":{"folderTrust":true}})");
  must(write_gemini_auth_selection(no_plan, "gemini-api-key"));
  EXPECT_EQ(
      json(home.read(".gemini/settings.json")),
      json(R"({"theme":"dark","security":{"folderTrust":true,"auth":{"selectedType":"gemini-api-key"}}})"));

  // Gemini CLI reads comments: they are kept, and the edit touches only its own member.
  home.write(".gemini/settings.json", "{\n  // mine\n  \"theme\": \"dark\", /* kept */\n}\n");
  must(write_gemini_auth_selection(no_plan, "gemini-api-key"));
  const std::string kept = home.read(".gemini/settings.json");
  EXPECT_THAT(kept, testing::HasSubstr("// mine\n  \"theme\": \"dark\","));
  EXPECT_THAT(kept, testing::HasSubstr("/* kept */"));
  // The reader accepts the comments and the trailing comma, and its result equals the plain JSON
  // value.
  EXPECT_EQ(must(read_gemini_settings(no_plan)),
            json(R"({"theme":"dark","security":{"auth":{"selectedType":"gemini-api-key"}}})"));

  // A file that does not parse: the error names it and the file stays as written.
  const std::string broken = "{\n  \"theme\": \n";
  // The text ends after a colon, so there is no member to edit.
  home.write(".gemini/settings.json", broken);
  const auto refused = write_gemini_auth_selection(no_plan, "gemini-api-key");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), testing::HasSubstr("settings.json"));
  EXPECT_EQ(home.read(".gemini/settings.json"), broken);
}

TEST(GeminiEnv, ScrubDropsOnlyExactMatches) {
  const TempHome home;
  // A missing file counts as nothing dropped, not as an error.
  EXPECT_FALSE(must(scrub_gemini_env_credentials(no_plan, {{"GEMINI_API_KEY", "a"}})));
  // The key stands twice with different values. Only the line whose trimmed value is `a` matches
  // the given pair, so the line with `b` stays.
  home.write(".gemini/.env", "# keep\r\nGEMINI_API_KEY = a\r\nGEMINI_API_KEY=b\r\nOTHER=1\r\n");
  EXPECT_FALSE(must(scrub_gemini_env_credentials(no_plan, {})));
  EXPECT_TRUE(must(scrub_gemini_env_credentials(no_plan, {{"GEMINI_API_KEY", "a"}})));
  EXPECT_EQ(home.read(".gemini/.env"), "# keep\r\nGEMINI_API_KEY=b\r\nOTHER=1\r\n");
}

}  // namespace
}  // namespace quilvane::test
