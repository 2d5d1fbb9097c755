/*
 * Checks JSON5 reading and editing by comparing printed text byte for byte. Two helpers do the
 * edits: one merges a new value into a parsed text, the other sets one root member. Both read
 * their own output back before returning it, so an expected string in a test vouches for the
 * layout while the helper vouches for the value. The remaining tests cover printing without an
 * edit, the rules for reading values, and the indentation found in an existing file.
 */
#include "formats/json5_document.h"

#include <cmath>

#include "support/expect.h"

namespace quilvane::test {
namespace {

using json5::Document;

// The text is read twice: once as an editable document and once as the plain value that the merge
// compares with the new one. The merge returns whether it changed anything, so a case that should
// leave the text alone must pass false for `expect_change`.
std::string merged(std::string_view text, std::string_view new_value, bool expect_change = true) {
  Document document = must(Document::parse(text));
  const Json old_value = must(json5::parse(text));
  const std::string_view line_break = json5::detect_line_break(text);
  EXPECT_EQ(must(json5::merge_value(*document.root, old_value, json(new_value), "", line_break)),
            expect_change);
  const std::string printed = document.print();
  EXPECT_TRUE(json5::same_value(must(json5::parse(printed)), json(new_value))) << printed;
  return printed;
}

// Only the named member is checked by value here. That the others survive shows in the whole text
// which the callers compare.
std::string with_root_member(std::string_view text, std::string_view name, std::string_view value) {
  Document document = must(Document::parse(text));
  must(json5::set_root_member(document, name, json(value)));
  const std::string printed = document.print();
  EXPECT_EQ(must(json5::parse(printed)).as_object().at(name), json(value)) << printed;
  return printed;
}

TEST(Json5Document, PrintsAwkwardFilesBackUnchanged) {
  const char* cases[] = {
      "{}",
      "  // lead\r\n{\r\n  a: 1, /* c */ 'b': \"x\",\r\n}\r\n// end",
      "[0x1F, +.5, 5., -Infinity, NaN, 1e-3, 'it\\'s', \"\\u00e9\\x41\",]",
      "{ $id_1 : null, \"k\" /* before colon */ : /* after */ [ ] , }",
      "{\n  multi: 'line \\\n continued',\n  /* block\n     comment */\n}",
      "\"just a string\"",
  };
  for (const char* text : cases) EXPECT_EQ(must(Document::parse(text)).print(), text);
}

TEST(Json5Document, ReadsValuesTheLastDuplicateWinning) {
  const Json value =
      must(json5::parse("{a: 0x10, b: -.5, c: 'q\"', a: 2, d: [Infinity,], e: 9007199254740993}"));
  EXPECT_EQ(value.as_object().at("a"), Json(2));
  // The second `a` supplies the value 2, yet the key still stands first, ahead of `b` and `c`.
  EXPECT_EQ(value.as_object().begin()->key(), "a");
  EXPECT_EQ(value.as_object().at("b"), Json(-0.5));
  EXPECT_EQ(value.as_object().at("c"), Json("q\""));
  EXPECT_TRUE(std::isinf(value.as_object().at("d").as_array()[0].as_double()));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the number must not pass through
  // one on its way to an integer.
  EXPECT_EQ(value.as_object().at("e"), Json(std::int64_t{9007199254740993}));
  for (const char* bad :
       {"{a: 1,,}", "[1 2]", "{'a' 1}", "01", "'unterminated", "{a: 1} x", "/* open", "\"a\nb\""}) {
    EXPECT_FALSE(json5::parse(bad)) << bad;
  }
}

TEST(Json5Document, MergeChangesOnlyWhatDiffers) {
  const std::string text =
      "{\n  // keep\n  'a': 0x10, // hex stays\n  b: { deep: 1, /* x */ other: 'q' },\n}\n";
  // 0x10 equals 16, so nothing differs and the hex spelling must stay.
  EXPECT_EQ(merged(text, R"({"a":16,"b":{"deep":1,"other":"q"}})", false), text);
  EXPECT_EQ(merged(text, R"({"a":16,"b":{"deep":2,"other":"q"}})"),
            "{\n  // keep\n  'a': 0x10, // hex stays\n  b: { deep: 2, /* x */ other: 'q' },\n}\n");
  EXPECT_EQ(merged("{a: 1}", R"({"a":1,"b":2})"), "{a: 1,\"b\": 2}");
  // The added line takes its four blanks from the member above it, while an object written on one
  // line stays on one line.
  EXPECT_EQ(merged("{\n    a: 1\n}", R"({"a":1,"b":2})"), "{\n    a: 1,\n    \"b\": 2\n}");
  EXPECT_EQ(merged("{}", R"({"b":2})"), "{\"b\": 2}");
  EXPECT_EQ(merged("{\n}", R"({"b":2})"), "{\n  \"b\": 2\n}");
  // A removed member leaves no blank line or doubled space behind, wherever it stood.
  EXPECT_EQ(merged("{\n  a: 1,\n  b: 2,\n  c: 3\n}", R"({"a":1,"b":2})"), "{\n  a: 1,\n  b: 2\n}");
  EXPECT_EQ(merged("{\n  a: 1,\n  b: 2,\n  c: 3,\n}", R"({"a":1,"c":3})"), "{\n  a: 1,\n  c: 3,\n}");
  EXPECT_EQ(merged("{\n  a: 1,\n  b: 2,\n}", R"({"b":2})"), "{\n  b: 2,\n}");
  EXPECT_EQ(merged("{a: 1, b: 2, // about c\n c: 3}", R"({"a":1,"c":3})"), "{a: 1, // about c\n c: 3}");
  EXPECT_EQ(merged("{a: 1, a: 2}", R"({"a":3})"), "{a: 3}");
  // The first of two equal keys survives, and is merged from what it holds, not from the value readers took.
  EXPECT_EQ(merged("{b: [1], b: {d: 1}}", R"({"b":{"d":2}})"), "{b: {\n    \"d\": 2\n  }}");
  EXPECT_EQ(merged("[1, 2, 3]", "[1, 9]"), "[1, 9]");
  EXPECT_EQ(merged("[\n  1\n]", "[1, 2]"), "[\n  1,\n  2\n]");
  // The line breaks inside the new object are CRLF, because the helper passes on the kind it
  // detected in the text.
  EXPECT_EQ(merged("{\r\n  a: 1\r\n}", R"({"a":{"x":1}})"), "{\r\n  a: {\r\n    \"x\": 1\r\n  }\r\n}");
}

TEST(Json5Document, LayoutIgnoresTheTailOfAComment) {
  // The text after the last line feed is a comment's tail, not indentation.
  Document document = must(Document::parse("{\n  /* a\n  b */ x: 1, // x\n  y: 2 }"));
  EXPECT_EQ(json5::detect_layout(*document.root, "").indentation, "  ");
  must(json5::append_member(*document.root, "z", json(R"({"k":1})"), "", "\n"));
  EXPECT_EQ(document.print(), "{\n  /* a\n  b */ x: 1, // x\n  y: 2,\n  \"z\": {\n    \"k\": 1\n  } }");
}

TEST(Json5Document, SetsARootMemberKeepingEverythingElse) {
  const std::string text = "// OpenClaw\n{\n  models: { mode: 'merge' }, // mine\n  tools: {},\n}\n";
  EXPECT_EQ(with_root_member(text, "tools", R"({"a":1})"),
            "// OpenClaw\n{\n  models: { mode: 'merge' }, // mine\n  tools: {\n    \"a\": 1\n  },\n}\n");
  // `env` goes in bare and `my-key` below goes in quoted, since a hyphen cannot stand in a bare
  // JSON5 name. The comma already behind `tools` is used, and none is added after the new member.
  EXPECT_EQ(with_root_member(text, "env", R"({"vars":{"K":"v"}})"),
            "// OpenClaw\n{\n  models: { mode: 'merge' }, // mine\n  tools: {},\n  env: {\n    \"vars\": {\n"
            "      \"K\": \"v\"\n    }\n  }\n}\n");
  // The comma must land directly after the 1. Put behind the comment, it would become part of it.
  EXPECT_EQ(with_root_member("{\n  a: 1 // no comma\n}", "my-key", "2"),
            "{\n  a: 1,\n  \"my-key\": 2 // no comma\n}");
  EXPECT_EQ(with_root_member("{}", "env", R"({"x":1})"), "{\n  env: {\n    \"x\": 1\n  }\n}");
  // With the key twice, the last one is replaced: that is the one readers take.
  EXPECT_EQ(with_root_member("{a: 1, a: 2}", "a", "3"), "{a: 1, a: 3}");
  Document array = must(Document::parse("[1]"));
  // An array has no members, so the call fails instead of replacing the root.
  EXPECT_FALSE(json5::set_root_member(array, "a", Json(1)));
}

}  // namespace
}  // namespace quilvane::test
