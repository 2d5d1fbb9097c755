/*
 * Checks how Pi's `models.json` and `settings.json` are read and edited in place, using real files
 * in a temporary home. Each edit must change one provider entry and leave the user's comments and
 * other keys alone. Several calls take the value the caller believes is stored, and are refused
 * when the file says otherwise, so an edit made by Pi or the user in between is not lost. The last
 * tests cover unusable files, the settings defaults and the directory override.
 */
#include "live/pi/pi_config.h"

#include <cstdlib>

#include "formats/json5_document.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

constexpr std::string_view kModels = ".pi/agent/models.json";

/// The file as Pi reads it: JSON with comments.
Json read_models(const TempHome& home) {
  // The strict `json()` helper does not suit files with comments, hence the JSON5 parser. A parse
  // failure is recorded with the text and null is returned, so the caller's comparison fails too
  // instead of dereferencing an empty result.
  auto parsed = json5::parse(home.read(kModels));
  EXPECT_TRUE(parsed) << home.read(kModels);
  return parsed ? *parsed : Json();
}

TEST(PiModels, InsertsIntoAMissingFile) {
  const TempHome home;
  EXPECT_TRUE(must(read_pi_live_provider_ids(no_plan)).empty());
  // True means an entry was added. Repeating the same value gives false and is no error, while
  // another value under the same key is refused, so an insert never overwrites.
  EXPECT_TRUE(must(insert_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"u"})"))));
  EXPECT_EQ(home.read(kModels),
            "{\n  \"providers\": {\n    \"a\": {\n      \"baseUrl\": \"u\"\n    }\n  }\n}\n");
  EXPECT_FALSE(must(insert_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"u"})"))));
  EXPECT_THAT(error_of(insert_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"v"})"))),
              testing::HasSubstr("Pi provider key 'a' already exists in models.json"));
  EXPECT_THAT(error_of(insert_pi_live_provider(no_plan, "   ", JsonObject{})),
              testing::HasSubstr("cannot be empty"));
  // Only a name made entirely of blanks is refused. Spaces around a name are part of the key and
  // are not trimmed, so the lookup needs them too.
  must(insert_pi_live_provider(no_plan, " b ", JsonObject{}));
  EXPECT_TRUE(must(has_pi_live_provider(no_plan, " b ")));
}

TEST(PiModels, ReadsCommentsAndKeepsTheRestOfTheFile) {
  const TempHome home;
  home.write(kModels,
             "{\n  // mine\n  \"other\": 1,\n  \"providers\": { \"a\": {}, \"b\": {}, \"c\": {}, },\n}");
  EXPECT_EQ(must(read_pi_live_provider_ids(no_plan)), (std::vector<std::string>{"a", "b", "c"}));
  // The last argument is the value expected in the file, and the call returns the value it took
  // out, which can be handed to restore later.
  EXPECT_EQ(must(remove_pi_live_provider(no_plan, "a", json("{}"))), json("{}"));
  EXPECT_EQ(read_models(home), json(R"({"other":1,"providers":{"b":{},"c":{}}})"));
  EXPECT_THAT(home.read(kModels), testing::HasSubstr("// mine"));
  EXPECT_EQ(must(read_pi_live_provider_ids(no_plan)), (std::vector<std::string>{"b", "c"}));
  // Deleting an absent key answers false instead of failing.
  EXPECT_FALSE(must(delete_pi_live_provider(no_plan, "a", std::nullopt)));
  // Restore puts the entry back while the key is free. Once the key holds a different value it
  // refuses, since restoring would destroy what was put there since.
  must(restore_pi_live_provider(no_plan, "a", json("{}")));
  EXPECT_THAT(error_of(restore_pi_live_provider(no_plan, "a", json(R"({"x":1})"))),
              testing::HasSubstr("another value"));
}

// Pi reads the file as JSON with comments, so they are the user's: an edit, an add and a delete change only
// the entry they are about.
TEST(PiModels, EditsKeepTheCommentsOfWhatTheyDoNotTouch) {
  const TempHome home;
  home.write(kModels, R"({
  // Pi's providers
  "providers": {
    "a": { "baseUrl": "https://a" }, // first
    "b": {
      // key kept elsewhere
      "baseUrl": "https://b",
      "models": [{ "id": "m" }], // only one
    },
    "c": { "baseUrl": "https://c" }, // third
  },
}
)");
  // Checks the given comments and the header comment, then returns the parsed file, so one call
  // covers both text and content.
  const auto keeps = [&](std::initializer_list<std::string_view> comments) {
    const std::string text = home.read(kModels);
    for (const std::string_view comment : comments) EXPECT_THAT(text, testing::HasSubstr(comment)) << text;
    EXPECT_THAT(text, testing::HasSubstr("// Pi's providers"));
    return read_models(home);
  };
  // The arguments are the key, the value expected now and the new value. Comments around and
  // inside the other entries must outlive the change.
  must(replace_pi_live_provider(no_plan, "c", json(R"({"baseUrl":"https://c"})"),
                                json(R"({"baseUrl":"https://c2"})")));
  EXPECT_EQ(
      keeps({"// first", "// key kept elsewhere", "// only one", "// third"}).at_pointer("/providers/c"),
      json(R"({"baseUrl":"https://c2"})"));
  EXPECT_TRUE(must(insert_pi_live_provider(no_plan, "d", json(R"({"baseUrl":"https://d","models":[]})"))));
  // A comment on the line of the entry the new one follows stays on that line.
  EXPECT_THAT(home.read(kModels), testing::HasSubstr(R"("c": { "baseUrl": "https://c2" }, // third)"));
  EXPECT_EQ(
      keeps({"// first", "// key kept elsewhere", "// only one", "// third"}).at_pointer("/providers/d"),
      json(R"({"baseUrl":"https://d","models":[]})"));
  // With nullopt no value is expected and the entry is removed whatever it holds. "// first" is
  // left out of the checks from here on, because it stood on the line of the removed entry.
  must(remove_pi_live_provider(no_plan, "a", std::nullopt));
  EXPECT_EQ(keeps({"// key kept elsewhere", "// only one", "// third"}).at_pointer("/providers"),
            json(R"({"b":{"baseUrl":"https://b","models":[{"id":"m"}]},"c":{"baseUrl":"https://c2"},
                     "d":{"baseUrl":"https://d","models":[]}})"));
  EXPECT_EQ(must(read_pi_live_provider_ids(no_plan)), (std::vector<std::string>{"b", "c", "d"}));
  must(restore_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"https://a"})")));
  keeps({"// key kept elsewhere", "// only one", "// third"});

  // A file without `providers`, or with an empty one, gains it laid out as the rest of the file.
  home.write(kModels, "{\n  // mine\n  \"other\": 1\n}\n");
  // The added key needs a comma after `"other": 1`, which had none, and takes the file's two-space
  // indentation, with the comment untouched.
  must(insert_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"u"})")));
  EXPECT_EQ(home.read(kModels),
            "{\n  // mine\n  \"other\": 1,\n  \"providers\": {\n    \"a\": {\n      \"baseUrl\": \"u\"\n    "
            "}\n  }\n}\n");
}

TEST(PiModels, NeverWritesOverAnEditMadeSinceTheRead) {
  const TempHome home;
  home.write(kModels, R"({"providers":{"a":{"baseUrl":"u"}}})");
  const Path path = home / kModels;
  // The snapshot pairs the parsed value with a fingerprint of the file. After the outside edit the
  // fingerprint no longer fits, so even writing the unchanged value back must be refused, as it
  // would undo Pi's "pi".
  const PiModelsSnapshot snapshot = must(read_pi_models_file(no_plan, path));
  home.write(kModels, R"({"providers":{"a":{"baseUrl":"pi"}}})");
  const auto refused = write_pi_models_file(no_plan, path, snapshot.value, snapshot.fingerprint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Conflict);
  EXPECT_THAT(refused.error().text(), testing::HasSubstr("Pi models.json changed outside Quilvane: "));
  EXPECT_EQ(home.read(kModels), R"({"providers":{"a":{"baseUrl":"pi"}}})");

  // The caller still expects "u" but the file holds "pi", so this is a conflict. A missing key
  // gets its own message, and naming the current value, as in the last call, lets the replacement
  // through.
  EXPECT_THAT(error_of(replace_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"u"})"), json("{}"))),
              testing::HasSubstr("changed outside Quilvane"));
  EXPECT_THAT(error_of(replace_pi_live_provider(no_plan, "z", json("{}"), json("{}"))),
              testing::HasSubstr("no longer present"));
  must(replace_pi_live_provider(no_plan, "a", json(R"({"baseUrl":"pi"})"), json(R"({"baseUrl":"new"})")));
  EXPECT_EQ(json(home.read(kModels)), json(R"({"providers":{"a":{"baseUrl":"new"}}})"));
}

TEST(PiModels, RefusesBadFiles) {
  const TempHome home;
  // The limit is inclusive: a file of exactly this size reaches the parser, which rejects it for
  // holding nothing but spaces. One more byte gives the size error instead.
  home.write(kModels, std::string(kPiFileLimit, ' '));
  EXPECT_THAT(error_of(read_pi_live_provider_ids(no_plan)), testing::HasSubstr("not valid JSON/JSONC"));
  home.write(kModels, std::string(kPiFileLimit + 1, ' '));
  EXPECT_THAT(error_of(read_pi_live_provider_ids(no_plan)), testing::HasSubstr("exceeds the 1 MiB limit"));
  // Valid JSON with the wrong type: an array has no place for a named entry, and it is refused
  // rather than replaced.
  home.write(kModels, R"({"providers":[]})");
  EXPECT_THAT(error_of(insert_pi_live_provider(no_plan, "a", JsonObject{})),
              testing::HasSubstr("'providers' must be an object"));
  home.write(kModels, "\xff");
  EXPECT_THAT(error_of(read_pi_live_provider_ids(no_plan)), testing::HasSubstr("must be UTF-8"));
}

TEST(PiSettings, ReadsTheDefaults) {
  const TempHome home;
  home.write(".pi/agent/settings.json", R"({"defaultProvider":"a","defaultModel":null,"sessionDir":"s"})");
  const PiSettings settings = must(read_pi_settings(no_plan));
  EXPECT_EQ(settings.default_provider, "a");
  // An explicit null reads like an absent value, and the unrelated `sessionDir` does no harm. A
  // number is an error rather than being ignored.
  EXPECT_FALSE(settings.default_model);
  home.write(".pi/agent/settings.json", R"({"defaultModel":3})");
  EXPECT_THAT(error_of(read_pi_settings(no_plan)),
              testing::HasSubstr("Pi settings 'defaultModel' must be a string: "));

  ::setenv("PI_CODING_AGENT_DIR", "relative/dir", 1);
  // A relative directory is refused, since its meaning would depend on where the process was
  // started.
  EXPECT_THAT(error_of(read_pi_settings(no_plan)),
              testing::HasSubstr("must resolve to an absolute directory"));
  ::setenv("PI_CODING_AGENT_DIR", "", 1);
  // An empty variable behaves as if it were unset and gives the default path under the home.
  EXPECT_EQ(must(get_pi_models_path()), home / kModels);
  ::unsetenv("PI_CODING_AGENT_DIR");
}

}  // namespace
}  // namespace quilvane::test
