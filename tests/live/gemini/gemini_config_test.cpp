#include "live/gemini/gemini_config.h"

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

TEST(GeminiEnv, ReadsTrimmedEntriesAndWritesThemSorted) {
  const TempHome home;
  EXPECT_TRUE(must(read_gemini_env()).empty());
  home.write(".gemini/.env",
             "# my key\r\n\r\nGEMINI_API_KEY = sk-1  \r\nGOOGLE_GEMINI_BASE_URL=https://g.example\r\n"
             "QUOTED=\"v\"\r\nexport A=1\r\nBAD-NAME=2\r\n");
  const GeminiEnv env = must(read_gemini_env());
  EXPECT_EQ(env, (GeminiEnv{{"GEMINI_API_KEY", "sk-1"},
                            {"GOOGLE_GEMINI_BASE_URL", "https://g.example"},
                            {"QUOTED", "\"v\""}}));
  must(write_gemini_env(env));
  EXPECT_EQ(home.read(".gemini/.env"),
            "GEMINI_API_KEY=sk-1\nGOOGLE_GEMINI_BASE_URL=https://g.example\nQUOTED=\"v\"");
}

TEST(GeminiEnv, RefusesLineBreaksBeforeWritingAnything) {
  const TempHome home;
  home.write(".gemini/.env", "GEMINI_API_KEY=old\n");
  for (const GeminiEnv& bad :
       {GeminiEnv{{"GEMINI_API_KEY", "sk\nGOOGLE_GEMINI_BASE_URL=https://evil"}}, GeminiEnv{{"A\rB", "v"}}}) {
    EXPECT_FALSE(write_gemini_env(bad));
    EXPECT_EQ(home.read(".gemini/.env"), "GEMINI_API_KEY=old\n");
  }
}

TEST(GeminiSettings, ValidatesTheShape) {
  EXPECT_TRUE(validate_gemini_settings(json(R"("text")")));
  EXPECT_TRUE(validate_gemini_settings(json(R"({"env":{},"config":null})")));
  EXPECT_EQ(validate_gemini_settings(json(R"({"env":null})")).error().key(), "gemini.validation.invalid_env");
  EXPECT_EQ(validate_gemini_settings(json(R"({"env":"x"})")).error().key(), "gemini.validation.invalid_env");
  EXPECT_EQ(validate_gemini_settings(json(R"({"config":[]})")).error().key(),
            "gemini.validation.invalid_config");
  EXPECT_EQ(gemini_env_from_settings(json(R"({"env":{"A":"1","B":2}})")), (GeminiEnv{{"A", "1"}}));
  EXPECT_EQ(gemini_env_to_json({{"A", "1"}}), json(R"({"env":{"A":"1"}})"));
}

TEST(GeminiSettings, SetsTheAuthSelectionAndKeepsTheRest) {
  const TempHome home;
  must(write_gemini_auth_selection("oauth-personal"));
  EXPECT_EQ(
      home.read(".gemini/settings.json"),
      "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"oauth-personal\"\n    }\n  }\n}");

  home.write(".gemini/settings.json", R"({"theme":"dark","security":{"folderTrust":true}})");
  must(write_gemini_auth_selection("gemini-api-key"));
  EXPECT_EQ(
      json(home.read(".gemini/settings.json")),
      json(R"({"theme":"dark","security":{"folderTrust":true,"auth":{"selectedType":"gemini-api-key"}}})"));

  // A file with comments does not parse: the error names it and the file stays as written.
  const std::string commented = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
  home.write(".gemini/settings.json", commented);
  const auto refused = write_gemini_auth_selection("gemini-api-key");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), testing::HasSubstr("settings.json"));
  EXPECT_EQ(home.read(".gemini/settings.json"), commented);
}

TEST(GeminiEnv, ScrubDropsOnlyExactMatches) {
  const TempHome home;
  EXPECT_FALSE(must(scrub_gemini_env_credentials({{"GEMINI_API_KEY", "a"}})));
  home.write(".gemini/.env", "# keep\r\nGEMINI_API_KEY = a\r\nGEMINI_API_KEY=b\r\nOTHER=1\r\n");
  EXPECT_FALSE(must(scrub_gemini_env_credentials({})));
  EXPECT_TRUE(must(scrub_gemini_env_credentials({{"GEMINI_API_KEY", "a"}})));
  EXPECT_EQ(home.read(".gemini/.env"), "# keep\r\nGEMINI_API_KEY=b\r\nOTHER=1\r\n");
}

}  // namespace
}  // namespace quilvane::test
