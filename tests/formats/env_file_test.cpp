#include "formats/env_file.h"

#include <cstdio>
#include <random>

#include "base/json.h"
#include "support/expect.h"
#include "support/temp_home.h"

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
  // A zero byte, at which the tool's environment cuts the value: what follows it would be gone there.
  for (const std::string& value : {std::string("m\0x", 3), std::string("\0", 1)}) {
    EXPECT_FALSE(env::format({{"GEMINI_MODEL", value}}));
    env::EnvFile file = env::EnvFile::parse("GEMINI_MODEL=m\n");
    EXPECT_FALSE(file.set("GEMINI_MODEL", value));
    EXPECT_FALSE(file.assign({{"GEMINI_MODEL", value}}));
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

TEST(EnvFile, AssignsAllAtOnceAsSettingAndRemovingEachDoes) {
  // Files of repeated names, comments and lines without an end, given sets of variables that keep, change,
  // add and leave out each: the one pass leaves the text that a `set` or `remove` for each variable does.
  constexpr std::string_view kLines[] = {"A=1", "B=2",    "A=3",        "# note",
                                         "",    "C = 4 ", "export D=5", "bad line"};
  constexpr std::string_view kValues[] = {"1", "2", "3", "4", "9"};
  std::mt19937 random(11);
  for (int count = 0; count < 2000; ++count) {
    std::string text;
    for (int line = static_cast<int>(random() % 7); line > 0; --line) {
      text += kLines[random() % std::size(kLines)];
      text += random() % 4 == 0 ? "\r\n" : "\n";
    }
    if (random() % 2 == 0 && !text.empty()) text.pop_back();
    env::EnvMap entries;
    for (const std::string_view name : {"A", "B", "C", "E"}) {
      if (random() % 3 != 0) entries.emplace(name, kValues[random() % std::size(kValues)]);
    }
    env::EnvFile one_by_one = env::EnvFile::parse(text);
    for (const auto& [name, value] : one_by_one.entries()) {
      if (!entries.contains(name)) one_by_one.remove(name);
    }
    for (const auto& [name, value] : entries) {
      if (one_by_one.get(name) != value) must(one_by_one.set(name, value));
    }
    env::EnvFile at_once = env::EnvFile::parse(text);
    must(at_once.assign(entries));
    EXPECT_EQ(at_once.print(), one_by_one.print()) << write_json(Json(text));
    EXPECT_EQ(error_of(at_once.print_checked()), error_of(one_by_one.print_checked()))
        << write_json(Json(text));
  }
}

TEST(EnvFile, RemovesOnlyLinesMatchingNameAndValue) {
  const env::EnvMap scrub{{"GEMINI_API_KEY", "secret"}};
  EXPECT_EQ(env::remove_matching_lines("A=1\r\n GEMINI_API_KEY = secret \r\nGEMINI_API_KEY=other\r\n", scrub),
            "A=1\r\nGEMINI_API_KEY=other\r\n");
  EXPECT_EQ(env::remove_matching_lines("A=1\n", scrub), std::nullopt);
}

/// The real `dotenv`'s reading of each text (the reader Gemini CLI bundles), run by Node.
std::vector<env::EnvMap> dotenv_readings(const std::vector<std::string>& texts) {
  const TempHome home;
  JsonArray list;
  for (const std::string& text : texts) list.emplace_back(text);
  const Path input = home.write("texts.json", write_json(list));
  const std::string command =
      "node -e \"const dotenv = require(process.argv[1]); const texts = JSON.parse(require('fs')"
      ".readFileSync(process.argv[2], 'utf8')); process.stdout.write(JSON.stringify(texts.map((text) => "
      "dotenv.parse(text))))\" '" DOTENV_DIR "' '" +
      input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  for (char buffer[4096]; const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe);)
    out.append(buffer, read);
  EXPECT_EQ(::pclose(pipe), 0);
  std::vector<env::EnvMap> readings;
  for (const Json& reading : must(parse_json(out)).as_array()) {
    env::EnvMap& entries = readings.emplace_back();
    for (const auto& member : reading.as_object()) entries.emplace(member.key(), member.value().as_string());
  }
  return readings;
}

TEST(EnvFile, ReadsAsGeminiClisOwnReaderDoes) {
  // Where the pattern's steps meet: line ends it honours and those it does not, values quoted over lines and
  // quotes escaped, comments, blanks of every kind (the byte-order mark among them) and the other forms of
  // its lines; then texts made of those pieces at random.
  std::vector<std::string> texts = {
      "GEMINI_MODEL=gemini-2.5-pro #\u2028GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9 #\u2028X=0",
      "A='m'\u2029B=1\nC=\"x\"\u2028D=2",
      "A=m\u2028B=1\nC=m\u0085D=1\rE=1\r\nF=1",
      "A=\ufeff'm\nB=own'\nC=1",
      "A=\"a\\\"b\" # c\nB=\"x\\ny\\rz\"\nC='x\\ny'\nD=`q`",
      "A='one\ntwo'\nB=\"\nC=3\n\"\nD=4",
      "export A=1\nexport=2\nexportB=3\n  export   C : 4\nD:5\nE :6\na.b-c=7",
      "A=\nB=\n\nC= # c\n#D=1\n E = spaced out \nF=#x\nG=a#b\nH=a #b",
      "__proto__=1\nconstructor=2\nA=1\nA=2",
      "名前=1\nA=\u00a0'q'\u3000\nB='a'b'\nC='a\\'\nD=1",
  };
  constexpr std::string_view kPieces[] = {
      "A",      "B_1",    "export ", "=", ":",  " ", "\t", "\n",  "\r\n", "\r", "\u2028", "\u2029",
      "\ufeff", "\u00a0", "#",       "'", "\"", "`", "\\", "\\n", "x y",  "é",  "a.b",    "\u0085"};
  std::mt19937 random(7);
  for (int count = 0; count < 3000; ++count) {
    std::string text;
    const int pieces = 1 + static_cast<int>(random() % 14);
    for (int piece = 0; piece < pieces; ++piece) text += kPieces[random() % std::size(kPieces)];
    texts.push_back(std::move(text));
  }
  const std::vector<env::EnvMap> real = dotenv_readings(texts);
  ASSERT_EQ(real.size(), texts.size());
  for (std::size_t index = 0; index < texts.size(); ++index) {
    EXPECT_EQ(env::read_as_dotenv(texts[index]), real[index]) << write_json(Json(texts[index]));
  }
}

TEST(EnvFile, RefusesATextThatGeminiCliReadsOtherwiseThanItsLines) {
  // A quote behind a byte-order mark, which only Gemini CLI's reader takes for a blank: it reads the lines
  // after it into the value up to a line that ends with the same quote.
  EXPECT_FALSE(env::format({{"GEMINI_MODEL", "\ufeff'm"}, {"GOOGLE_GEMINI_BASE_URL", "https://own.test'"}}));
  env::EnvFile file = env::EnvFile::parse("GEMINI_MODEL=m\nGOOGLE_GEMINI_BASE_URL=https://own.test'\n");
  must(file.set("GEMINI_MODEL", "\ufeff'm"));
  EXPECT_FALSE(file.print_checked());
  // The user's own lines that Gemini CLI reads otherwise than this reader stay as they were, and a value
  // quoted whole is written as it is.
  env::EnvFile own = env::EnvFile::parse("export PROXY=\"http://p\" # mine\nA='x'\nOLD=1\n");
  must(own.set("GEMINI_MODEL", "\"gemini-2.5-pro\""));
  EXPECT_TRUE(own.remove("OLD"));
  EXPECT_EQ(must(own.print_checked()),
            "export PROXY=\"http://p\" # mine\nA='x'\nGEMINI_MODEL=\"gemini-2.5-pro\"\n");
  EXPECT_TRUE(env::format({{"A", "'m'"}, {"B", "m #note"}, {"C", "\ufeff'm'"}}));
}

}  // namespace
}  // namespace quilvane::test
