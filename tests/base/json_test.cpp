/*
 * Checks the JSON reader, the JSON writers and the mapping between JSON and declared record types,
 * mostly from tables of inputs and exact expected outputs. Syntax tests compare whole error
 * messages, position included. The record tests send the same text down two paths, straight from
 * text with from_json_text and through a parsed value with from_json, because the two can answer
 * differently. Other tests hold the rules for a document's shared memory, across threads too, and
 * the last one times reading as the input grows.
 */
#include "base/json.h"

#include <atomic>
#include <thread>

#include "base/json_repeats.h"
#include "base/record.h"
#include "support/expect.h"
#include "support/growth.h"

namespace quilvane::test {
namespace {

// Each case is a text and what the reader says of it; "" means it is read.
struct SyntaxCase {
  std::string text;
  // Compared in full, so wording, line and column all count. The record tests reuse this type with
  // messages that carry no position.
  std::string message;
};

TEST(JsonReader, RefusesMalformedTextWithItsMessageAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {R"({"a":[1,{"b":"\u00e9\ud83d\ude00\/"}],"c":null,"d":true,"e":-0.5e-3})", ""},
      {" \t\r\n7 \n", ""},
  };
  for (const auto& [text, message] : cases) {
    // error_of gives "<succeeded>" when there is no error, so an empty message in the table
    // demands that the text is read.
    EXPECT_EQ(error_of(parse_json(text)), message.empty() ? "<succeeded>" : message) << text;
  }
}

// A streamed event's data may hold one half of a character whose other half is in the next event: each
// lone half reads as U+FFFD, the rest as it stands, and a whole pair as its character.
TEST(JsonReader, AnEventsLoneSurrogateHalfIsAReplacementCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("café \ud83d")", "café \uFFFD"}, {R"("\ude42 Ωμέ")", "\uFFFD Ωμέ"},
      {R"("\uD800\u0041")", "\uFFFDA"},    {R"("\uD800\uD800\uDC00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude42")", "\U0001F642"},
  };
  for (const auto& [text, read] : cases) {
    EXPECT_EQ(parse_event_json(text).value(), Json(read)) << text;
    // The ordinary reader stays strict: of these texts it accepts only the one with a whole pair.
    EXPECT_EQ(parse_json(text).has_value(), text == R"("\ud83d\ude42")") << text;
  }
  EXPECT_EQ(error_of(parse_event_json(R"("\uD800\uZZZZ")")), "invalid escape at line 1 column 10");
  // Passing true makes a repeated key an error, placed where the second value begins (column 12).
  // Without it the last value wins, as in the ordinary reader.
  EXPECT_EQ(error_of(parse_event_json(R"({"a":1,"a":2})", true)), "duplicate field `a` at line 1 column 12");
  EXPECT_EQ(parse_event_json(R"({"a":1,"a":2})").value(), json(R"({"a":2})"));
}

// A number without fraction or exponent becomes int64 if it fits, then uint64, and only beyond
// both a double. -0 is a double because an integer can't hold its sign. Too small a number such as
// 1e-400 is read as a double, whereas 1e400 is refused as out of range.
TEST(JsonReader, KeepsIntegersApartFromDoubles) {
  const std::pair<const char*, boost::json::kind> cases[] = {
      {"0", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"9223372036854775808", boost::json::kind::uint64},
      {"18446744073709551615", boost::json::kind::uint64},
      {"18446744073709551616", boost::json::kind::double_},
      {"-9223372036854775809", boost::json::kind::double_},
      {"1.0", boost::json::kind::double_},
      {"1e2", boost::json::kind::double_},
      {"-0", boost::json::kind::double_},
      {"1e-400", boost::json::kind::double_},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(json(text).kind(), kind) << text;
  EXPECT_EQ(json("0.1").get_double(), 0.1);
  // This value lies just below the smallest normal double, where rounding is delicate. The
  // comparison is exact, against the compiler's reading of the same digits.
  EXPECT_EQ(json("2.2250738585072011e-308").get_double(), 2.2250738585072011e-308);
  // 2^53 + 1 has no double of its own and lies halfway between two neighbours; the tie goes to the
  // even one, ...992.
  EXPECT_EQ(json("9007199254740993.0").get_double(), 9007199254740992.0);
}

TEST(JsonReader, AKeyGivenTwiceKeepsItsFirstPlaceAndItsLastValue) {
  // Compared as text because equality of Boost.JSON objects ignores the order of members and would
  // not show that a still stands before b.
  EXPECT_EQ(write_json(json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(JsonReader, ADocumentInItsOwnMemoryLastsAsLongAsAnyValueInIt) {
  // Larger than one block, so that the document spans several.
  std::string text = R"({"model":"m","messages":[)";
  // Makes about 1.9 million bytes of text against the 1024 passed to document_storage below. The
  // letter changes with i, so neighbouring messages differ.
  for (int i = 0; i < 3000; ++i)
    text +=
        fmt::format(R"({}{{"role":"user","content":"{}"}})", i ? "," : "", std::string(600, 'a' + i % 26));
  text += "]}";
  auto parsed = parse_json(text, document_storage(1024));
  ASSERT_TRUE(parsed);
  // The same text read without storage of its own is the reference: where the values live must not
  // change what is written.
  EXPECT_EQ(write_json(*parsed), write_json(*parse_json(text)));

  // A copy of a part and a moved-out value keep the document's memory; dropping the tree frees nothing they
  // use (the sanitizers tell).
  Json kept = parsed->at("messages").at(2999);
  Json taken;
  // A plain move assignment would not do here: in Boost.JSON the target keeps its own memory
  // resource and copies when the two differ. replace_value makes the target take over the source's
  // storage, which the next check confirms.
  replace_value(taken, std::move(parsed->get_object()["model"]));
  EXPECT_EQ(taken.storage(), parsed->storage());
  // Puts a null with default storage in place of the tree. From here on only kept and taken hold
  // the document's memory.
  replace_value(*parsed, Json());
  EXPECT_NE(parsed->storage(), kept.storage());
  // Writes through the kept part after the tree is gone, so its storage must still be able to hand
  // out new memory, not just keep old bytes readable.
  kept.as_object()["content"] = std::string(10000, 'z');
  EXPECT_EQ(write_json(kept), fmt::format(R"({{"role":"user","content":"{}"}})", std::string(10000, 'z')));
  EXPECT_EQ(write_json(taken), R"("m")");
}

TEST(JsonReader, ValuesOfOneDocumentAreCopiedOnSeveralThreadsAtOnce) {
  // A copy is made in the memory of the value it copies: readers on other threads that copy parts of one
  // shared reading all take from it at once.
  std::string text = "[";
  for (int i = 0; i < 200; ++i) text += fmt::format(R"({}{{"n":{},"s":"{}"}})", i ? "," : "", i, i * 7);
  text += "]";
  // Given storage of its own, the document is one resource that the threads below share. It is
  // const, so they compete only for memory and not for the tree.
  const Json shared = *parse_json(text, document_storage(text.size()));
  // The threads only count mismatches, and the one expectation runs after the joins. The counter
  // is atomic because all four may add to it.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        // Both the copy and its destruction at the end of the round use the shared storage, 200
        // times over the four threads.
        const Json copy = shared;
        // Comparing with the input works because the text was built compact, which is the form
        // write_json gives.
        if (write_json(copy) != text) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(JsonWriter, WritesCompactPrettyAndSortedForms) {
  const Json value = json(R"({"b":[1,2.5,{}],"a":{"y":[],"x":"\u001f\u007f/é\"\\"},"B":null})");
  // Control characters below 0x20 are written as escapes, while 0x7f, the slash and é are written
  // as they are. The 0x7f comes from an ordinary literal between two raw ones, since a raw literal
  // would keep \x7f as four characters.
  EXPECT_EQ(write_json(value), R"({"b":[1,2.5,{}],"a":{"y":[],"x":"\u001f)"
                               "\x7f"
                               R"(/é\"\\"},"B":null})");
  EXPECT_EQ(write_json_pretty(json(R"({"a":[1,{"b":{}}],"c":[]})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    }\n  ],\n  \"c\": []\n}");
  // Keys are sorted at each depth by byte value, so the capital B comes before a. Array elements
  // keep their places.
  EXPECT_EQ(to_canonical_json(value), R"({"B":null,"a":{"x":"\u001f)"
                                      "\x7f"
                                      R"(/é\"\\","y":[]},"b":[1,2.5,{}]})");
  EXPECT_EQ(write_json(sort_json_keys(value)), to_canonical_json(value));
  // The second text is in order outside but not inside, and the third has its object within an
  // array, so the sort must go down into both whatever it finds at the top.
  for (const char* text :
       {R"({"b":[{"d":1,"c":[{"f":{"h":1,"g":2},"e":3}]}],"a":"x"})", R"({"a":1,"b":{"d":1,"c":2}})",
        R"([{"b":1,"a":2}])",
        R"({"k":1,"j":2,"i":3,"h":4,"g":5,"f":6,"e":7,"d":8,"c":9,"b":{"z":1,"y":2},"a":0})"}) {
    Json sorted = json(text);
    sort_json_keys_in_place(sorted);
    // The text check proves the order of keys; the equality check, blind to order, proves that
    // sorting lost or changed no value.
    EXPECT_EQ(write_json(sorted), to_canonical_json(json(text))) << text;
    EXPECT_EQ(sorted, json(text)) << text;
  }
  EXPECT_EQ(write_json(json(R"(["\b\f\n\r\t\u0000"])")), R"(["\b\f\n\r\t\u0000"])");
}

// A double with a whole value keeps its ".0" so that it reads back as a double and not as an
// integer.
TEST(JsonWriter, WritesTheShortestDoubleThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {0.7, "0.7"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {123456789012345.6, "123456789012345.6"},
      {1e-5, "0.00001"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(write_json(Json(number)), text);
    // Equality treats -0.0 and 0.0 alike, so the sign of zero is held by the text check above and
    // not by this one.
    EXPECT_EQ(json(text).get_double(), number) << text;
  }
  // JSON has no form for infinity or NaN; both are written as null, so they do not read back as
  // numbers.
  EXPECT_EQ(write_json(JsonArray{std::numeric_limits<double>::infinity(), std::nan("")}), "[null,null]");
  EXPECT_EQ(write_json(JsonArray{std::int64_t{-5}, std::uint64_t{18446744073709551615u}}),
            "[-5,18446744073709551615]");
}

// The record rules, with the messages that a person reading a broken file sees.

enum class Kind { Api, Oauth, Local };
// The unnamed parameter only selects the overload for Kind. The order of this list is the order in
// which an unknown variant's message offers the names.
constexpr auto enum_names(Kind) {
  return std::to_array<EnumName<Kind>>({{Kind::Api, "api"}, {Kind::Oauth, "oauth"}, {Kind::Local, "local"}});
}

// retries is required even though Account may leave limits out altogether: an absent limits takes
// its defaults, but `{}` is refused for the missing retries.
struct Limits {
  // The member's type sets the range: 0 to 255 is read, 256 and -1 are refused as not u8, and so
  // is 1e0, because it is a floating point number.
  std::uint8_t retries = 0;
  std::int32_t offset = 0;
  double ratio = 0;
  static constexpr auto fields =
      record("Limits", required("retries", &Limits::retries), defaulted("offset", &Limits::offset),
             defaulted("ratio", &Limits::ratio));
};

// Both members are defaulted, which allows them to be absent but not null: `"on":null` is an
// error.
struct Flags {
  bool on = false;
  std::vector<std::string> tags;
  static constexpr auto fields =
      record("Flags", defaulted("on", &Flags::on), defaulted("tags", &Flags::tags));
};

// Mixes the three ways to declare a field. An optional one may be absent from an object or null, a
// defaulted one absent but not null, and a required one must be there.
struct Account {
  std::optional<std::string> name;
  Kind kind = Kind::Api;
  Limits limits;
  std::optional<Flags> flags;
  std::map<std::string, std::uint64_t> counts;
  static constexpr auto fields =
      record("Account", optional("name", &Account::name), required("kind", &Account::kind),
             defaulted("limits", &Account::limits), optional("flags", &Account::flags),
             defaulted("counts", &Account::counts));
};

// With a single field it draws out the singular "1 element" in the length message.
struct One {
  std::string id;
  static constexpr auto fields = record("One", required("id", &One::id));
};

TEST(RecordReader, FollowsTheReadingRules) {
  // A record may also be an array in declaration order. There defaulted fields can be left out at
  // the end, but optional ones can't, and the length reported is the index of the first field that
  // is lacking. `[null,"local"]` has two elements: limits at index 2 takes its default, flags at
  // index 3 is optional, so the message says 3.
  const SyntaxCase cases[] = {
      {R"({"kind":"api"})", ""},
      {R"({"kind":{"oauth":null},"name":null,"flags":null,"other":[{"x":1}],"other":2})", ""},
      {R"([null,"local"])", "invalid length 3, expected struct Account with 5 elements"},
      {R"([null,"local",[1],null])", ""},
      {R"([null,"local",[1],[],{}])", ""},
      {R"({"name":"a"})", "missing field `kind`"},
      {R"({"Kind":"api"})", "missing field `kind`"},
      {R"({"kind":"api","kind":"api"})", "duplicate field `kind`"},
      {"[]", "invalid length 0, expected struct Account with 5 elements"},
      {"[null]", "invalid length 1, expected struct Account with 5 elements"},
      {R"([null,"api",[1]])", "invalid length 3, expected struct Account with 5 elements"},
      {R"({"kind":"API"})", "unknown variant `API`, expected one of `api`, `oauth`, `local`"},
      {R"({"kind":{"api":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":"api","name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"api","name":"\"\n"})", ""},
      {R"({"kind":"api","limits":{"retries":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"api","limits":{"retries":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"api","limits":{"retries":1,"offset":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"api","limits":{"retries":1.5}})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"kind":"api","limits":{"retries":1e0}})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"kind":"api","limits":{"retries":1,"ratio":2}})", ""},
      {R"({"kind":"api","limits":{"retries":1,"ratio":"2"}})", R"(invalid type: string "2", expected f64)"},
      {R"({"kind":"api","limits":{}})", "missing field `retries`"},
      {R"({"kind":"api","limits":null})", "invalid type: null, expected struct Limits"},
      {R"({"kind":"api","limits":[]})", "invalid length 0, expected struct Limits with 3 elements"},
      {R"({"kind":"api","flags":{"on":null}})", "invalid type: null, expected a boolean"},
      {R"({"kind":"api","flags":[true,["a"]]})", ""},
      {R"({"kind":"api","flags":[true,["a"],3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"kind":"api","flags":"on"})", R"(invalid type: string "on", expected struct Flags)"},
      {R"({"kind":"api","flags":{"tags":"a"}})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"kind":"api","counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"api","counts":{"a":true}})", "invalid type: boolean `true`, expected u64"},
      {R"(true)", "invalid type: boolean `true`, expected struct Account"},
  };
  for (const auto& [text, message] : cases) {
    // A parsed value has lost the second of two equal keys.
    if (!message.starts_with("duplicate")) {
      EXPECT_EQ(error_of(from_json<Account>(json(text))), message.empty() ? "<succeeded>" : message) << text;
    }
    const std::string from_text = error_of(from_json_text<Account>(text));
    // Surplus elements are left out of the text check because the text reader words them
    // differently, as trailing characters; the next test covers that.
    if (message.empty()) {
      EXPECT_EQ(from_text, "<succeeded>") << text;
    } else if (!message.ends_with("fewer elements in array")) {
      // The message serves as the pattern itself, so a new one with brackets, parentheses or other
      // special characters would need escaping.
      EXPECT_THAT(from_text, testing::MatchesRegex(message + " at line 1 column [0-9]+")) << text;
    }
  }
}

TEST(RecordReader, MessagesThatDependOnWhereTheRecordComesFrom) {
  EXPECT_EQ(error_of(from_json<One>(json("[]"))), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(error_of(from_json<One>(json(R"(["a","b"])"))),
            "invalid length 2, expected fewer elements in array");
  // The text reader stops at the first element it has no field for: column 6 is where "b" begins.
  EXPECT_EQ(error_of(from_json_text<One>(R"(["a","b"])")), "trailing characters at line 1 column 6");
  EXPECT_EQ(error_of(from_json<Flags>(json("[true,[],1]"))),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of(from_json_text<Account>(R"({"kind":"api",)"
                                             "\n"
                                             R"("kind":"oauth"})")),
            "duplicate field `kind` at line 2 column 8");
  // The value of a key the record doesn't name is skipped but still has to be valid JSON; column
  // 22 is the brace after `[1,`.
  EXPECT_EQ(error_of(from_json_text<Account>(R"({"kind":"api","x":[1,}})")),
            "expected value at line 1 column 22");

  // The first message of each pair is for reading from text, the second for reading a parsed
  // value. An empty second one marks text that isn't JSON, so there is no value to try.
  const std::pair<const char*, std::pair<const char*, const char*>> variants[] = {
      {"null", {"expected value at line 1 column 1", "invalid type: null, expected string or map"}},
      {"[]", {"expected value at line 1 column 1", "invalid type: sequence, expected string or map"}},
      {"{}", {"expected value at line 1 column 2", "invalid value: map, expected map with a single key"}},
      {R"({"api":null,"oauth":null})",
       {"expected value at line 1 column 21", "invalid value: map, expected map with a single key"}},
      {"{1:null}", {"invalid type: integer `1`, expected variant identifier at line 1 column 3", ""}},
  };
  for (const auto& [text, messages] : variants) {
    EXPECT_EQ(error_of(from_json_text<Kind>(text)), messages.first) << text;
    if (*messages.second) EXPECT_EQ(error_of(from_json<Kind>(json(text))), messages.second) << text;
  }
  EXPECT_EQ(error_of(from_json_text<Account>(R"({"kind":"api","flags":)"
                                             "\n  [true,[],7]}")),
            "trailing characters at line 2 column 12");
}

TEST(RecordReader, WritesMembersInDeclarationOrder) {
  const Account account =
      must(from_json_text<Account>(R"({"counts":{"z":1,"a":2},"kind":"local","name":"n"})"));
  // Members absent from the input are written too: limits with its defaults, flags as null. The
  // order is the record's and not the input's, and counts comes out sorted because it is a
  // std::map.
  EXPECT_EQ(write_json(to_json(account)),
            R"({"name":"n","kind":"local","limits":{"retries":0,"offset":0,"ratio":0.0},"flags":null,)"
            R"("counts":{"a":2,"z":1}})");
}

TEST(JsonGrowth, ReadingIsLinearInEveryShape) {
  const auto repeated = [](std::size_t n, auto&& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece(i);
    return out;
  };
  // The makers end their text with one more member or element because the repeated pieces end in a
  // comma, and a trailing comma would be refused.
  const struct {
    const char* name;
    std::size_t n;
    std::function<std::string(std::size_t)> make;
  } shapes[] = {
      {"an object of n members", 2000,
       [&](std::size_t n) {
         return "{" + repeated(n, [](std::size_t i) { return "\"k" + std::to_string(i) + "\":1,"; }) +
                "\"z\":0}";
       }},
      {"n copies of one member", 2000,
       [&](std::size_t n) {
         return "{" + repeated(n, [](std::size_t) { return "\"k\":[1],"; }) + "\"z\":0}";
       }},
      {"a string of n escapes", 5000,
       [&](std::size_t n) { return "\"" + repeated(n, [](std::size_t) { return "\\u00e9\\n"; }) + "\""; }},
      {"n nested objects in an array", 2000,
       [&](std::size_t n) {
         return "[" + repeated(n, [](std::size_t) { return "{\"a\":{\"b\":[]}},"; }) + "0]";
       }},
  };
  for (const auto& shape : shapes) {
    // Ten times the input should take about ten times as long; quadratic work would take about a
    // hundred. The three readers are timed together and their results dropped, since the call with
    // true refuses the shape with repeated members.
    const double ratio = growth_ratio(shape.n, shape.make, [](const std::string& text) {
      (void)parse_json(text);
      (void)parse_event_json(text, true);
      (void)first_repeated_key(text);
    });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("json, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

}  // namespace
}  // namespace quilvane::test
