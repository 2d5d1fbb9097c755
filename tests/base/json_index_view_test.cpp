#include "base/json_index_view.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

/// Asks the same of a tree's value and of the index's, at every depth.
void expect_same(JsonView tree, JsonIndexView index, const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(index.exists(), tree.exists());
  EXPECT_EQ(index.has_value(), tree.has_value());
  EXPECT_EQ(index.is_null(), tree.is_null());
  EXPECT_EQ(index.is_string(), tree.is_string());
  EXPECT_EQ(index.is_number(), tree.is_number());
  EXPECT_EQ(index.is_array(), tree.is_array());
  EXPECT_EQ(index.is_object(), tree.is_object());
  EXPECT_EQ(index.is_true(), tree.is_true());
  EXPECT_EQ(index.string(), tree.string());
  EXPECT_EQ(index.u64(), tree.u64());
  EXPECT_EQ(index.items().empty(), tree.items().empty());
  std::size_t at = 0;
  for (const JsonIndexView element : index.items()) {
    expect_same(tree[at], element, fmt::format("{}[{}]", path, at));
    EXPECT_EQ(index[at].string(), tree[at].string());
    ++at;
  }
  EXPECT_EQ(at, tree.items().size());
  EXPECT_FALSE(index[at].exists());
  for (const JsonIndexView member : index.members())
    expect_same(tree[member.key()], index[member.key()], fmt::format("{}.{}", path, member.key()));
  EXPECT_FALSE(index["absent"].exists());
}

// Every question asked of a value, at every depth, gets the tree's answer: escaped strings and keys read as
// they read, a repeated key's last value, numbers a tree holds as integers only where it does.
TEST(JsonIndexView, AnswersAsTheTreeOfTheSameText) {
  for (
      const std::string_view text : {
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\"b\u00e9\ud83d\ude00"}})",
          R"({"k":1,"k":"last","\u006bey":"escaped key","e":{},"a":[],"n":null,"t":true,"f":false})",
          R"([0,-0,-1,10,1.0,1e2,-5e-1,18446744073709551615,18446744073709551616,9223372036854775808,-9223372036854775808])",
          R"({"choices":[{"delta":{"content":""},"finish_reason":null},{"delta":{"tool_calls":[{"index":0}]}}]})",
          R"( [ "x" , { "y" : [ [ ] , { } ] } ] )",
          R"("just a string")",
          "12",
      }) {
    SCOPED_TRACE(text);
    const auto tree = parse_json(text);
    ASSERT_TRUE(tree);
    const auto index = IndexedJson::read(text);
    ASSERT_TRUE(index);
    expect_same(JsonView(*tree), index->root(), "$");
  }
  EXPECT_FALSE(IndexedJson::read(R"({"a":)"));
}

}  // namespace
}  // namespace quilvane::test
