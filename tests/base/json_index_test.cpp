#include "base/json_index.h"

#include "base/canonical_json.h"
#include "base/json_lone_surrogates.h"
#include "base/text.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

/// What the writer makes of the tree `parse_json` reads from the text.
std::string public_text(std::string_view text) {
  std::string out;
  append_public_canonical_json(out, *parse_json(text));
  return out;
}

std::string index_text(const JsonIndex& index, std::span<const JsonIndexEdit> edits = {}) {
  std::string out;
  append_public_canonical_json(out, index, edits);
  return out;
}

// Each text is indexed exactly when the reader reads it, and the index is written as the reader's tree is:
// keys in byte order at every depth, a repeated key's last value, private members left out where keys are
// parameters, escapes and numbers spelled as the writer spells them.
TEST(JsonIndex, AcceptsWhatTheReaderAcceptsAndWritesWhatItsTreeWrites) {
  const std::vector<std::string> texts = {
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true})",
      R"({"a":1,"b":[1,2,{"c":null,"d":false}],"e":{}})",
      " \n{ \"b\" : 1 ,\t\"a\" : [ ] }\r\n",
      R"({"b":1,"a":2,"b":3})",
      R"({"_private":1,"x":{"_also":2,"y":3},"properties":{"_name":{"_drop":1,"type":"string"}}})",
      R"({"content":[{"type":"tool_use","id":"t","input":{"_kept":1,"b":{"_kept":2}}},{"type":"text","input":{"_gone":1}}]})",
      R"({"arguments":{"_kept":1},"functionCall":{"args":{"_kept":1}},"$defs":{"_n":{"_p":1}}})",
      R"({"s":"tab\t nl\n quote\" slash\\ ctl\u001f"})",
      R"({"s":"\/ \u0041 \u00e9 \u001F \u0008 \ud83d\ude00 \u007f"})",
      R"({"\u0061":1,"a\"b":2,"\/":3})",
      R"({"n":[0,-1,12345678901234567,123456789012345678901,1.5,1e2,-0,-0.0,2E-3,1.0]})",
      R"([1,"x",null,true,false,{"b":2,"a":1}])",
      // Out of key order alone, at every depth: the members and elements that stay together are copied as
      // one.
      R"([{"b":1,"a":2},3,4,{"d":[{"z":1,"y":2},[],{}],"c":"x","e":[5,6]},7])",
      R"({"x":{"a":1,"b":2,"d":{"f":1,"e":2},"c":3,"g":true,"h":null}})",
      R"({"x":[{"b":1,"a":2,"b":3}],"y":{"a":{"c":1,"b":2},"a":0}})",
      R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17})",
      R"({"q":{"b":1,"a":2},"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17,"a":{"d":1,"c":2}})",
      R"([{"b":{"_p":1},"a":2},{"b":1,"a":" "},{"b":1, "a":2},{"b":1.50,"a":2}])",
      R"("just a string")",
      "42",
      "null",
      R"({"a":"é ü 漢 😀"})",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      // Refused by both.
      "",
      " ",
      "{",
      "{}}",
      "{} x",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({a:1})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":nul})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":1e400})",
      R"({"a":"\q"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":\"ctl\x01\"}",
      "{\"a\":\"bad \xff utf8\"}",
      "{\"a\":\"over \xc0\xaf long\"}",
      "{\"a\":\"half \xed\xa0\x80 surrogate\"}",
      "{\"k\x01\":1}",
      R"({"\x":1})",
      R"(["unclosed)",
      "[1] [2]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto tree = parse_json(text);
    const auto index = index_json(text);
    ASSERT_EQ(index.has_value(), tree.has_value());
    if (!tree) continue;
    const std::string written = public_text(text);
    EXPECT_EQ(index_text(*index), written);
    // In pieces, every span of the text that is written as it came left where it lies, they make the same.
    JsonPieces pieces;
    append_public_canonical_json(pieces, *index, {}, 1);
    EXPECT_EQ(pieces.joined(text), written);
    EXPECT_EQ(pieces.size(), written.size());
  }
}

// A long string is scanned many bytes a step: what stops the scan (an escape, a control character, a byte
// beyond ASCII, valid or not, the closing quote) is found at every offset from a block's edges.
TEST(JsonIndex, ReadsLongStringsByTheReadersRulesAtEveryOffset) {
  const std::vector<std::string> stops = {"\\n", "\\u00e9", "\x01", "\xc3\xa9", "\xff", "\"", "\\q"};
  for (const std::size_t length : {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 230, 270, 300}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, length / 2, length - 1}) {
      for (const std::string& stop : stops) {
        std::string text = std::string(at, 'a') + stop + std::string(length - at, 'b');
        text = R"({"k":")" + text + R"(","n":[")" + std::string(length, 'c') + R"("]})";
        SCOPED_TRACE(text);
        const auto tree = parse_json(text);
        const auto index = index_json(text);
        ASSERT_EQ(index.has_value(), tree.has_value());
        if (tree) EXPECT_EQ(index_text(*index), public_text(text));
      }
    }
  }
}

// Only the long spans are left in the text, each where it lies; the writer's own bytes lie between them.
TEST(JsonIndex, WritesLongSpansAsPiecesOfTheText) {
  const std::string long_text(300, 'a');
  const std::string text = R"({"role":"user","content":[{"type":"text","text":")" + long_text +
                           R"("},{"text":"short","type":"text"}],"model":"m"})";
  const auto index = index_json(text);
  ASSERT_TRUE(index);
  const auto model = index->find(JsonIndex::kRoot, "model");
  const std::vector<JsonIndexEdit> edits = {{model, "\"other\""}};
  JsonPieces pieces;
  append_public_canonical_json(pieces, *index, edits);
  EXPECT_EQ(pieces.joined(text), index_text(*index, edits));
  std::vector<std::string_view> shared;
  for (const JsonPieces::Piece& piece : pieces.pieces)
    if (!piece.own) shared.push_back(std::string_view(text).substr(piece.at, piece.size));
  EXPECT_EQ(shared, std::vector<std::string_view>{R"("text":")" + long_text + R"(")"});
  EXPECT_THAT(pieces.own, testing::Not(testing::HasSubstr(long_text)));
}

TEST(JsonIndex, LooksUpMembersAndWritesEdits) {
  const std::string text =
      R"({"model":"claude-x[1m]","stream":true,"metadata":{"user_id":"u\u0031"},"model":"claude-sonnet","z":[1]})";
  const auto index = index_json(text);
  ASSERT_TRUE(index);
  const auto model = index->find(JsonIndex::kRoot, "model");
  EXPECT_EQ(index->string(model), "claude-sonnet");
  EXPECT_TRUE(index->is_true(index->find(JsonIndex::kRoot, "stream")));
  EXPECT_EQ(index->string(index->find(index->find(JsonIndex::kRoot, "metadata"), "user_id")), "u1");
  EXPECT_EQ(index->find(JsonIndex::kRoot, "missing"), JsonIndex::kNone);
  EXPECT_EQ(index->string(JsonIndex::kNone), std::nullopt);
  EXPECT_EQ(write_json(index->value(index->find(JsonIndex::kRoot, "metadata"))), R"({"user_id":"u1"})");

  const std::vector<JsonIndexEdit> edits = {{model, "\"other\""},
                                            {index->find(JsonIndex::kRoot, "z"), std::nullopt}};
  EXPECT_EQ(index_text(*index, edits), R"({"metadata":{"user_id":"u1"},"model":"other","stream":true})");

  // An edit inside an object out of key order, and one beside it, each written where its key puts it.
  const std::string reordered = R"({"m":[{"z":1,"a":{"q":2,"p":1}},{"y":[1],"x":0}]})";
  const auto inner = index_json(reordered);
  ASSERT_TRUE(inner);
  const auto first = inner->find(JsonIndex::kRoot, "m") + 1;
  const std::vector<JsonIndexEdit> inside = {{inner->find(inner->find(first, "a"), "p"), "\"p\""},
                                             {inner->find(first, "z"), std::nullopt}};
  EXPECT_EQ(index_text(*inner, inside), R"({"m":[{"a":{"p":"p","q":2}},{"x":0,"y":[1]}]})");
}

// A member an edit adds takes its place in key order, in an object written member by member and in one
// (and the array around it) that would otherwise be copied whole, written as text and as pieces alike.
TEST(JsonIndex, AddsTheMembersEditsAdd) {
  const std::string text = R"({"b":{"c":1},"d":[{"a":"x","z":2}],"f":{"z":1,"a":2}})";
  const auto index = index_json(text);
  ASSERT_TRUE(index);
  const auto b = index->find(JsonIndex::kRoot, "b");
  const auto block = index->find(JsonIndex::kRoot, "d") + 1;
  const auto f = index->find(JsonIndex::kRoot, "f");
  const std::vector<JsonIndexEdit> edits = {{JsonIndex::kRoot, "[1]", "a"},
                                            {JsonIndex::kRoot, "true", "e"},
                                            {b, "{\"t\":0}", "cc"},
                                            {block, "3", "m"},
                                            {f, "null", "b"}};
  const std::string expected =
      R"({"a":[1],"b":{"c":1,"cc":{"t":0}},"d":[{"a":"x","m":3,"z":2}],"e":true,"f":{"a":2,"b":null,"z":1}})";
  EXPECT_EQ(index_text(*index, edits), expected);
  JsonPieces pieces;
  append_public_canonical_json(pieces, *index, edits, 1);
  EXPECT_EQ(pieces.joined(text), expected);
}

// A lone UTF-16 half in a `\u` escape, where the reader is told to take it: the tree and the index read it
// alike, a string holding one is written as it came, and a tree's text gets its escape back. The characters
// whose UTF-8 bytes look most like a half's (0xED leads Hangul too) stay as they are.
TEST(JsonIndexTest, ALoneHalfIsTakenWhereAskedAndWrittenBackAsItsEscape) {
  for (const std::string_view text :
       {R"({"a":"cut \ud83d","b":[1]})", R"({"a":"\ude00 then \ud83d\ude00"})", R"({"a":"\ud800\u0041 \/"})",
        "{\"a\":\"\\udbff \xed\x95\x9c \xf0\x9f\x98\x80\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(parse_json(text));
    ASSERT_FALSE(index_json(text));
    bool kept = false;
    const Json tree = must(parse_json_keeping_lone_surrogates(text, {}, &kept));
    EXPECT_TRUE(kept);
    const JsonIndex index = must(index_json(text, true));
    EXPECT_TRUE(index.holds_lone_surrogates());
    const std::uint32_t a = index.find(JsonIndex::kRoot, "a");
    EXPECT_EQ(index.string(a), std::string(JsonView(tree)["a"].text()));
    EXPECT_THAT(index_text(index), testing::HasSubstr(std::string(index.span(a))));
    std::string written = write_json(tree);
    escape_lone_surrogates(written);
    EXPECT_EQ(valid_utf8_prefix(written), written.size()) << written;
    EXPECT_EQ(must(parse_json_keeping_lone_surrogates(written, {})), tree) << written;
  }
  EXPECT_FALSE(must(index_json(R"({"a":"\ud83d\ude00"})", true)).holds_lone_surrogates());
  EXPECT_FALSE(index_json(R"({"\ud83d":1})", true)) << "a key is read by the tree";
}

}  // namespace
}  // namespace quilvane::test
