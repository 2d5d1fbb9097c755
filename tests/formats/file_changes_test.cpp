#include "formats/file_changes.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

/// A command read `read` and writes `written`; meanwhile the file became `now`. What it holds afterwards
/// reads as `expected`, and keeps `kept` (a comment, a layout) byte for byte.
struct Case {
  const char* file;
  std::optional<std::string> read;
  std::string written;
  std::optional<std::string> now;
  std::string expected;
  std::string kept;
};

TEST(FileChanges, AWriteIsLaidOverWhatTheFileHoldsNowInTheFilesOwnLanguage) {
  const Case cases[] = {
      // A key removed and one added by the command, a key the tool added and its comment kept.
      {"settings.json", R"({"env":{"KEY":"a","OLD":"1"},"model":"x"})", R"({"env":{"KEY":"b"},"model":"x"})",
       "{\n  // the tool's\n  \"env\": {\"KEY\": \"a\", \"OLD\": \"1\", \"TOOL\": \"t\"},\n  \"model\": "
       "\"x\"\n}\n",
       R"({"env":{"KEY":"b","TOOL":"t"},"model":"x"})", "// the tool's"},
      {"openclaw.json", "{a: 1}", R"({"a": 2, "b": [1]})", "{a: 1, mine: 'yes'}",
       R"({"a":2,"b":[1],"mine":"yes"})", "mine: 'yes'"},
      {"config.toml", "model = \"a\"\n[providers.a]\nurl = \"x\"\n",
       "model = \"b\"\n[providers.b]\nurl = \"y\"\n",
       "# notes\ntrust = 1\nmodel = \"a\"\n[providers.a]\nurl = \"x\"\n[projects.p]\nlevel = \"t\"\n",
       "trust = 1\nmodel = \"b\"\n[providers.b]\nurl = \"y\"\n[projects.p]\nlevel = \"t\"\n",
       "# notes\ntrust = 1\n"},
      {".env", "KEY=a\nOLD=1\n", "KEY=b\n", "# mine\nKEY=a\nOLD=1\nTOOL=t\n", "KEY=b\nTOOL=t\n", "# mine\n"},
      {"config.yaml", "model: a\nold: 1\n", "model: b\n", "model: a\nold: 1\n# mine\ntool: t\n",
       "model: b\ntool: t\n", "tool: t"},
      // The file was gone: the command's write, whole.
      {"settings.json", R"({"a":1})", R"({"a":2})", std::nullopt, R"({"a":2})", ""},
      // The command found none, the tool made one since.
      {"settings.json", std::nullopt, R"({"a":2})", R"({"tool":1})", R"({"a":2,"tool":1})", ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.file + (" over " + each.now.value_or("nothing")));
    const std::string laid = must(lay_written_over(each.file, each.read, each.written, each.now));
    EXPECT_EQ(must(change_between(each.file, laid, each.expected)).keys.size(), 0u) << laid;
    EXPECT_NE(laid.find(each.kept), std::string::npos) << laid;
    // Laid again, the change finds itself there and changes nothing.
    const FileChange change = must(change_between(each.file, each.read, each.written));
    EXPECT_EQ(must(lay_change_over(each.file, change, laid, ChangedMeanwhile::Fail)), laid);
  }
}

TEST(FileChanges, AKeyTheFileChangedToo) {
  const FileChange change =
      must(change_between("settings.json", R"({"a":1,"b":1})", std::string(R"({"a":2,"b":2})")));
  // During a command the write is refused with the reason; after a kill the file's own value stays.
  const auto refused = lay_change_over("settings.json", change, R"({"a":3,"b":1})", ChangedMeanwhile::Fail);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("changed a while it was being written"), std::string::npos);
  const std::string kept =
      must(lay_change_over("settings.json", change, R"({"a":3,"b":1})", ChangedMeanwhile::KeepFile));
  EXPECT_EQ(json(kept), json(R"({"a":3,"b":2})"));
  // A file of a language the program cannot read is never guessed at.
  EXPECT_FALSE(change_between("CLAUDE.md", "a", std::string("b")));
  EXPECT_FALSE(change_between("settings.json", "{broken", std::string("{}")));
}

TEST(FileChanges, ANotedChangeReadsBackAsItWasAndLaysIntoAValue) {
  const FileChange change = must(change_between("settings.json", R"({"env":{"A":"1","B":"2"}})",
                                                std::string(R"({"env":{"A":"9","C":[1]}})")));
  ASSERT_EQ(change.keys.size(), 3u);
  const FileChange read_back = must(file_change_from_json(json(write_json(file_change_to_json(change)))));
  EXPECT_EQ(file_change_to_json(read_back), file_change_to_json(change));
  EXPECT_EQ(must(lay_change_into(read_back, json(R"({"env":{"A":"1","B":"2","D":"mine"}})"),
                                 ChangedMeanwhile::KeepFile)),
            json(R"({"env":{"A":"9","D":"mine","C":[1]}})"));
  EXPECT_FALSE(file_change_from_json(json(R"({"keys":[{"key":"A"}]})")));
}

}  // namespace
}  // namespace quilvane::test
