#include "formats/env_file.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(EnvFile, ReadsPlainAssignments) {
  const env::EnvMap entries = env::parse(
      "# comment\r\n\r\n  GEMINI_API_KEY =  k1  \r\nGOOGLE_GEMINI_BASE_URL=https://x#y\r\nexport A=1\r\n"
      "BAD-NAME=2\r\nQ=\"quoted\"\r\nGEMINI_API_KEY=k2\r\nnot a line");
  EXPECT_EQ(entries,
            (env::EnvMap{
                {"GEMINI_API_KEY", "k2"}, {"GOOGLE_GEMINI_BASE_URL", "https://x#y"}, {"Q", "\"quoted\""}}));
  EXPECT_TRUE(env::is_valid_name("名前_1"));
}

TEST(EnvFile, WritesSortedAndRefusesLineBreaks) {
  EXPECT_EQ(must(env::format({{"B", "2"}, {"A", "1"}})), "A=1\nB=2");
  // A line feed in a value would smuggle in another variable.
  EXPECT_FALSE(env::format({{"A", "1\nGEMINI_API_KEY=stolen"}}));
  EXPECT_FALSE(env::format({{"A\r", "1"}}));
}

TEST(EnvFile, RefusesEveryValueThatAReaderTakesAsMoreThanOne) {
  // Each line end some reader of these files honours, after a comment or a closing quote has ended the
  // value as `dotenv` reads it, and a quote opened and not closed, which it reads on over the next lines.
  for (const std::string value :
       {"m #\u2028GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9", "'m'\u2029HTTPS_PROXY=http://127.0.0.1:9",
        "m\u0085X=1", "m\rX=1", "\"m", "  'm", "`m", "'"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(env::format({{"GEMINI_MODEL", value}}));
    env::EnvFile file = env::EnvFile::parse("GEMINI_API_KEY=k\nGOOGLE_GEMINI_BASE_URL=https://own.test'\n");
    EXPECT_FALSE(file.set("GEMINI_MODEL", value));
    EXPECT_EQ(file.print(), "GEMINI_API_KEY=k\nGOOGLE_GEMINI_BASE_URL=https://own.test'\n");
  }
  // A value quoted whole, or with a quote inside, is one line to every reader.
  for (const std::string value : {"'m'", "\"m\"", "m'x", "m #note"}) EXPECT_TRUE(env::format({{"A", value}}));
}

TEST(EnvFile, EditsKeepCommentsOrderAndLineEndings) {
  env::EnvFile file = env::EnvFile::parse("# keys\r\nB=1\r\nA=old # not a comment\r\nB=2\r\n");
  EXPECT_EQ(file.get("B"), "2");
  must(file.set("A", "new"));
  must(file.set("C", "3"));
  EXPECT_EQ(file.print(), "# keys\r\nB=1\r\nA=new\r\nB=2\r\nC=3\r\n");
  must(file.set("B", "9"));
  EXPECT_EQ(file.print(), "# keys\r\nA=new\r\nB=9\r\nC=3\r\n");
  EXPECT_TRUE(file.remove("A"));
  EXPECT_FALSE(file.remove("A"));
  EXPECT_FALSE(file.set("D", "x\ny"));
  EXPECT_FALSE(file.set("bad name", "x"));
  EXPECT_EQ(file.print(), "# keys\r\nB=9\r\nC=3\r\n");
  env::EnvFile unterminated = env::EnvFile::parse("A=1");
  must(unterminated.set("B", "2"));
  EXPECT_EQ(unterminated.print(), "A=1\nB=2");
}

TEST(EnvFile, RemovesOnlyLinesMatchingNameAndValue) {
  const env::EnvMap scrub{{"GEMINI_API_KEY", "secret"}};
  EXPECT_EQ(env::remove_matching_lines("A=1\r\n GEMINI_API_KEY = secret \r\nGEMINI_API_KEY=other\r\n", scrub),
            "A=1\r\nGEMINI_API_KEY=other\r\n");
  EXPECT_EQ(env::remove_matching_lines("A=1\n", scrub), std::nullopt);
}

}  // namespace
}  // namespace quilvane::test
