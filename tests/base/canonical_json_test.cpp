/*
 * Checks that canonical JSON sorts keys, keeps array order and drops spacing, and how tool
 * arguments that are missing, blank or unparsable are handled.
 */
#include "base/canonical_json.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(CanonicalJson, SortsKeysByTheirBytesAndKeepsArrays) {
  // Bytes decide: "B" (0x42) precedes "a" (0x61), and "é" (0xC3 first in UTF-8) follows "~"
  // (0x7E).
  EXPECT_EQ(to_canonical_json(json(R"({"b":1,"a":[{"z":1,"y":2},3],"B":{},"ab":1,"é":0,"~":0})")),
            R"({"B":{},"a":[{"y":2,"z":1},3],"ab":1,"b":1,"~":0,"é":0})");
  EXPECT_EQ(to_canonical_json(json(R"({"x":1,"y":[true,null]})")),
            to_canonical_json(json(R"({"y":[true,null],"x":1})")));
  // 1 and 1.0 stay distinct, while 1e2 becomes 100.0.
  EXPECT_EQ(to_canonical_json(json("[1,1.0,10,-3,1e2,\"\\t\\n\\u0001/\\u007f\u00e9\"]")),
            "[1,1.0,10,-3,100.0,\"\\t\\n\\u0001/\x7f\u00e9\"]");
}

TEST(CanonicalJson, ToolArguments) {
  const Json call =
      json(R"({"object":{"b":1,"a":2},"text":"{\"b\":1, \"a\":2}","blank":" \n","bad":"{oops"})");
  const JsonView view(call);
  EXPECT_EQ(canonical_arguments_text(view["missing"]), "{}");
  EXPECT_EQ(canonical_arguments_text(view["blank"]), "{}");
  EXPECT_EQ(canonical_arguments_text(view["text"]), R"({"a":2,"b":1})");
  EXPECT_EQ(canonical_arguments_text(view["bad"]), "{oops");
  EXPECT_EQ(canonical_arguments_text(view["object"]), R"({"a":2,"b":1})");

  // Blank text is returned unchanged here, whereas as arguments it becomes {}.
  EXPECT_EQ(canonicalize_json_text("   "), "   ");
  EXPECT_EQ(canonicalize_json_text(" \n{\"b\": [1, 2], \"a\": null}\n "), R"({"a":null,"b":[1,2]})");
  // The trailing x) makes this invalid, so it comes back as given.
  EXPECT_EQ(canonicalize_json_text(R"({"a":1} x)"), R"({"a":1} x)");
  EXPECT_EQ(canonical_arguments_from_str("\t"), "{}");
}

}  // namespace
}  // namespace quilvane::test
