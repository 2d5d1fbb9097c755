#include "projection/noted_writes.h"

#include "formats/file_changes.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// The handle of work under no plan, as a start after a kill reads and writes the files.
Files no_plan;

/// The note of one held write of `relative`, made from the file as it is now.
Json noted(const TempHome& home, const Path& relative, std::optional<std::string> bytes,
           const std::optional<Path>& login = std::nullopt) {
  return noted_file_changes(no_plan, {HeldWrite{home / relative, std::move(bytes)}}, login);
}

TEST(NotedWrites, AWriteTakenBackLeavesWhatWasChangedSinceAndNothingItNeverReached) {
  const std::string before = "model = \"a\"\nold = 1\n";
  const std::string written = "model = \"b\"\n";
  struct Case {
    const char* what;
    std::string now;
    std::string expected;
  };
  const Case cases[] = {
      // The write reached the file and the user added a key since: the key stays, the write goes.
      {"reached", "model = \"b\"\nmine = 1\n", "model = \"a\"\nmine = 1\nold = 1\n"},
      // Cut before it reached the file, which the user then rid of the key the write removes too: it stays
      // removed.
      {"not reached", "model = \"a\"\n", "model = \"a\"\n"},
      // The user changed the value the write set: theirs stays.
      {"changed since", "model = \"mine\"\n", "model = \"mine\"\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const TempHome home;
    home.write("config.toml", before);
    const Json note = noted(home, "config.toml", written);
    home.write("config.toml", each.now);
    must(take_noted_files_back(no_plan, note));
    EXPECT_EQ(must(change_between("config.toml", home.read("config.toml"), each.expected)).keys.size(), 0u)
        << home.read("config.toml");
  }
}

// A noted write laid after a kill, with the user's edits made in the file while the program was down: the
// comments of the text written stay, and so do the comments the user added or removed, in each language with
// comments, as the keys the user changed. A line like a comment within a value of many lines is a value.
// Taken back, the file holds the comments of the text the write read again (a provider switched to may hold
// none of them, or comments of its own), with those the user added or removed since.
TEST(NotedWrites, AWriteLaidOrTakenBackAfterAKillKeepsTheCommentsOfItsTextAndThoseTheUserChangedSince) {
  struct Case {
    const char* file;
    std::string read, written, now, expected;
    Result<> (*settle)(Files&, const Json&) = lay_noted_files;
  };
  const Case cases[] = {
      {"config.toml", "# mine\nmodel = \"a\"\n", "# mine\n# p2's own\nmodel = \"b\"\n",
       "# mine\nmodel = \"a\"\n# added while down\nhand = 1\n",
       "# mine\n# p2's own\nmodel = \"b\"\n# added while down\nhand = 1\n"},
      {"config.toml", "# mine\n# old\nmodel = \"a\"\n", "# mine\n# old\nmodel = \"b\"\n",
       "# mine\nmodel = \"a\"\n", "# mine\nmodel = \"b\"\n"},
      {".env", "# keys\nKEY=a\n", "# keys\nKEY=b\n# p2's own\n", "# keys\n# added while down\nKEY=a\n",
       "# keys\n# added while down\nKEY=b\n# p2's own\n"},
      {"config.yaml", "# mine\nmodel: a\n", "# mine\nmodel: b # p2's own\n",
       "# mine\n\n# added while down\nmodel: a\n", "# mine\n\n# added while down\nmodel: b # p2's own\n"},
      {"openclaw.json", "// mine\n{\n  model: \"a\",\n}\n", "// mine\n{\n  // p2's own\n  model: \"b\",\n}\n",
       "// mine\n// added while down\n{\n  model: \"a\",\n}\n",
       "// mine\n// added while down\n{\n  // p2's own\n  model: \"b\",\n}\n"},
      {"config.toml", "# mine\nnotes = \"\"\"\nfirst\n\"\"\"\nmodel = \"a\"\n",
       "# mine\nnotes = \"\"\"\nfirst\n\"\"\"\nmodel = \"b\"\n",
       "# mine\nnotes = \"\"\"\nfirst\n# not a comment\n\"\"\"\nmodel = \"a\"\n",
       "# mine\nnotes = \"first\\n# not a comment\\n\"\nmodel = \"b\"\n"},
      {"config.toml", "# my notes\nmodel = \"a\"\n", "model = \"b\"\n", "model = \"b\"\nhand = 1\n",
       "# my notes\nmodel = \"a\"\nhand = 1\n", take_noted_files_back},
      {"config.toml", "# my notes\nmodel = \"a\"\nother = 1\n",
       "# notes of p2\n# my notes\nmodel = \"b\"\nother = 1\n",
       "# notes of p2\n# my notes\nmodel = \"b\"\nother = 1\n# hand\n",
       "# my notes\nmodel = \"a\"\nother = 1\n# hand\n", take_noted_files_back},
      {"config.toml", "# my notes\n# old\nmodel = \"a\"\n", "# my notes\n# old\nmodel = \"b\"\n",
       "# my notes\nmodel = \"b\"\n", "# my notes\nmodel = \"a\"\n", take_noted_files_back},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.now);
    const TempHome home;
    home.write(each.file, each.read);
    const Json note = noted(home, each.file, each.written);
    home.write(each.file, each.now);
    must(each.settle(no_plan, note));
    EXPECT_EQ(home.read(each.file), each.expected);
  }
}

TEST(NotedWrites, AFileTheWriteMadeGoesWhenItIsTakenBackAndALoginIsNotedByItsDigestAlone) {
  const TempHome home;
  const Json made = noted(home, "marker.json", std::string(R"({"account":"a"})"));
  home.write("marker.json", R"({"account":"a"})");
  must(take_noted_files_back(no_plan, made));
  EXPECT_FALSE(home.has("marker.json"));

  home.write("auth.json", R"({"key":"mine"})");
  const std::string login = R"({"tokens":{"refresh_token":"secret-refresh"}})";
  const Json note = noted(home, "auth.json", login, home / "auth.json");
  EXPECT_EQ(write_json(note).find("secret-refresh"), std::string::npos) << write_json(note);
  // Laid after a kill, a login is never written from the note; taken back, it goes while the file holds it
  // as the write left it, and stays once the tool renewed it.
  home.write("auth.json", login);
  must(lay_noted_files(no_plan, note));
  EXPECT_EQ(home.read("auth.json"), login);
  home.write("auth.json", R"({"tokens":{"refresh_token":"renewed"}})");
  must(take_noted_files_back(no_plan, note));
  EXPECT_TRUE(home.has("auth.json"));
  home.write("auth.json", login);
  must(take_noted_files_back(no_plan, note));
  EXPECT_FALSE(home.has("auth.json"));
}

}  // namespace
}  // namespace quilvane::test
