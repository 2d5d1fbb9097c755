/*
 * Checks the bridge that carries a Responses reasoning item inside an Anthropic thinking block and
 * back. The whole item is packed into a prefixed signature string; decoding must give back the
 * same JSON, and strings of another form must be refused. The block tests then show how the
 * summary and the encrypted content decide which kind of block results.
 */
#include "convert/reasoning_bridge.h"

#include <deque>

#include "support/expect.h"

namespace quilvane::test {
namespace {

// A parsed value that lives to the end of the test run, for functions that take a view.
const Json& kept(std::string_view text) {
  // A deque, because adding at its end leaves references to earlier elements valid, where a
  // growing vector would move them.
  static std::deque<Json> values;
  return values.emplace_back(json(text));
}

TEST(ReasoningBridge, SummaryJoinsOnlyTextEntries) {
  // Both summary_text and reasoning_text count, joined with no separator; another type or a text
  // that is not a string is skipped.
  EXPECT_EQ(reasoning_summary_text(kept(R"({"summary":[{"type":"summary_text","text":"a "},
      {"type":"other","text":"x"},{"type":"reasoning_text","text":"b"},{"type":"summary_text","text":1}]})")),
            "a b");
  EXPECT_EQ(reasoning_summary_text(kept(R"({"summary":"a"})")), "");
}

TEST(ReasoningBridge, SignatureRoundTripsTheWholeItemInOrder) {
  const Json item =
      json(R"({"type":"reasoning","id":"rs_1","zeta":1,"summary":[],"encrypted_content":"e+/="})");
  const auto signature = encode_reasoning_signature(item);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(signature->starts_with(kReasoningSignaturePrefix));
  // The item's encrypted_content holds "+/=" on purpose, and none of these characters may show
  // after the prefix.
  EXPECT_EQ(signature->find_first_of("+/=", kReasoningSignaturePrefix.size()), std::string::npos);
  const auto back = decode_reasoning_signature(*signature);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_json(*back), write_json(item));

  EXPECT_FALSE(encode_reasoning_signature(kept(R"({"type":"Reasoning"})")));
  EXPECT_FALSE(encode_reasoning_signature(kept(R"({"type":"reasoning2"})")));
  EXPECT_FALSE(decode_reasoning_signature(kReasoningSignaturePrefix));
  // Padding is never written, so a signature with "=" added is refused instead of being read
  // leniently.
  EXPECT_FALSE(decode_reasoning_signature(*signature + "="));
  EXPECT_FALSE(decode_reasoning_signature("sig-from-elsewhere"));
}

TEST(ReasoningBridge, BlockFormFollowsSummaryAndEncryptedContent) {
  const auto with_both = reasoning_item_to_thinking_block(
      kept(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"})"));
  ASSERT_TRUE(with_both);
  EXPECT_EQ(member(*with_both, "type"), "thinking");
  EXPECT_EQ(member(*with_both, "thinking"), "s");
  EXPECT_TRUE(member(*with_both, "signature").text().starts_with(kReasoningSignaturePrefix));

  // With no summary to show, the signature moves to the "data" member of a redacted block.
  const auto redacted =
      reasoning_item_to_thinking_block(kept(R"({"type":"reasoning","encrypted_content":"e"})"));
  ASSERT_TRUE(redacted);
  EXPECT_EQ(member(*redacted, "type"), "redacted_thinking");
  EXPECT_TRUE(decode_reasoning_signature(member(*redacted, "data").text()));

  // An empty encrypted_content counts as none, so the block has no signature.
  const auto plain = reasoning_item_to_thinking_block(
      kept(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":""})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(write_json(*plain), R"({"type":"thinking","thinking":"s"})");

  EXPECT_FALSE(reasoning_item_to_thinking_block(kept(R"({"type":"reasoning"})")));
}

}  // namespace
}  // namespace quilvane::test
