/*
 * Checks how declared record types are read from JSON and written back, here with the field
 * options: aliases, omitted empty members and a catch-all for unnamed keys. Most inputs go through
 * both from_json, on a parsed value, and from_json_text. The two should agree on the result and on
 * the message, apart from the position that text adds; the last test holds the cases where they
 * differ.
 */
#include "base/record.h"

#include <set>

#include "support/expect.h"

namespace quilvane::test {
namespace {

enum class Mode { Direct, Proxy };

constexpr auto enum_names(Mode) {
  return std::to_array<EnumName<Mode>>({{Mode::Direct, "direct"}, {Mode::Proxy, "proxy"}});
}

struct Route {
  std::vector<std::string> tags;
  std::string id;
  std::optional<std::uint16_t> port;
  bool enabled = true;
  Mode mode = Mode::Direct;

  // The alias is accepted only on reading; writing and messages use id. Empty tags and an absent
  // port are left out of the output, so a null port in the input disappears.
  static constexpr auto fields =
      record("Route", defaulted("tags", &Route::tags).omit_empty(), required("id", &Route::id).alias("name"),
             optional("port", &Route::port).omit_none(), defaulted("enabled", &Route::enabled),
             defaulted("mode", &Route::mode));
};

struct Sections {
  std::optional<double> version;
  OrderedMap<Route> routes;

  // Keys other than version become routes under their own names, so each of their values must
  // itself read as a Route.
  static constexpr auto fields =
      record("Sections", optional("version", &Sections::version), other_keys(&Sections::routes));
};

struct Entry {
  std::set<std::string> names;
  std::pair<int, std::string> pair;
  JsonObject extra;

  // Unnamed keys are kept as raw JSON, so reading and writing back loses nothing.
  static constexpr auto fields = record("Entry", required("names", &Entry::names),
                                        required("pair", &Entry::pair), other_keys(&Entry::extra));
};

TEST(Record, ReadsBothFormsAndWritesInDeclarationOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"mode":{"proxy":null},"x":1,"x":2,"name":"a","port":null})",
       R"({"id":"a","enabled":true,"mode":"proxy"})"},
      {R"([["t"],"a",80])", R"({"tags":["t"],"id":"a","port":80,"enabled":true,"mode":"direct"})"},
  };
  // The unnamed x may even be repeated. In the array form, enabled and mode are left out at the
  // end and take the member initializers.
  for (const auto& [input, written] : cases) {
    EXPECT_EQ(write_json(to_json(must(from_json_text<Route>(input)))), written);
    EXPECT_EQ(write_json(to_json(must(from_json<Route>(json(input))))), written);
  }
}

TEST(Record, KeepsTheKeysItDoesNotName) {
  const Json entry = json(R"({"names":["a"],"pair":[1,"b"],"z":{"k":[1.5]},"":null})");
  EXPECT_EQ(write_json(to_json(must(from_json<Entry>(entry)))), write_json(entry));
  // A record with a catch-all has no array form, because array elements carry no keys to keep.
  EXPECT_EQ(error_of(from_json<Entry>(json("[]"))), "invalid type: sequence, expected struct Entry");
}

TEST(Record, SaysWhyItRefuses) {
  // Keys and variants match by exact case. The empty array reports length 1 because tags, at index
  // 0, may be left out and id, at index 1, may not.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"ID":"a"})", "missing field `id`"},
      {"[]", "invalid length 1, expected struct Route with 5 elements"},
      {R"("a\n")", R"(invalid type: string "a\n", expected struct Route)"},
      {R"({"id":"a","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","mode":"Proxy"})", "unknown variant `Proxy`, expected `direct` or `proxy`"},
      {R"({"id":"a","mode":{"proxy":true}})", "invalid type: boolean `true`, expected unit"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(from_json<Route>(json(input))), message);
    EXPECT_THAT(error_of(from_json_text<Route>(input)), testing::StartsWith(message + " at line 1 column "));
  }
}

TEST(Record, SomeMessagesDependOnTheSource) {
  const std::string surplus = R"([[],"a",1,true,"proxy",0])";
  EXPECT_EQ(error_of(from_json<Route>(json(surplus))), "invalid length 6, expected fewer elements in array");
  // As a value among the other keys, the same surplus array gets a different wording than at the
  // top level.
  EXPECT_EQ(error_of(from_json<Sections>(json(R"({"r":)" + surplus + "}"))),
            "invalid length 6, expected 5 elements in sequence");
  // Column 24 is the 0, the sixth element, for which Route has no field.
  EXPECT_EQ(error_of(from_json_text<Route>(surplus)), "trailing characters at line 1 column 24");
  EXPECT_EQ(error_of(from_json_text<Route>("{\"id\":\"a\",\n\"id\":5}")),
            "duplicate field `id` at line 2 column 6");
  EXPECT_EQ(error_of(from_json_text<Route>(R"({"id":"a","x":[1,]})")), "trailing comma at line 1 column 18");
  EXPECT_EQ(error_of(from_json_text<Mode>("5")), "expected value at line 1 column 1");
  EXPECT_EQ(error_of(from_json<Mode>(5)), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(error_of(from_json<Mode>(json("{}"))), "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace quilvane::test
