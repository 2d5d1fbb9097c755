/*
 * Checks how media inside tool results is recognised, rewritten as chat-style parts and moved out
 * into a user message. A single part is normalized first, then a whole result is split into text
 * and media, and the media is labelled with its call and pushed as a message. The remaining tests
 * pin the limits: the length at which a bare data URL counts as media, the length at which a
 * string is elided, and the depth of the search.
 */
#include "convert/tool_media.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

// Turns the result into an optional Json, so that one comparison covers both a rewritten part and
// a refusal, which is nullopt.
std::optional<Json> normalized(std::string_view part, MediaMode mode = MediaMode::AllMedia) {
  const Json value = json(part);
  auto result = normalize_media_part(value, mode);
  return result ? std::optional<Json>(std::move(*result)) : std::nullopt;
}

// An image source without a media type is taken as image/png, and data that is already a data URL
// keeps its own type. A part needs a fitting "type": a data URL in a text part, or an "image_url"
// member with no type beside it, is refused.
TEST(ToolMedia, NormalizesMediaPartsOfEachKind) {
  EXPECT_EQ(
      normalized(R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QQ"}})"),
      json(R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QQ"}})"));
  EXPECT_EQ(normalized(R"({"type":"image","source":{"data":"QQ"}})"),
            json(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QQ"}})"));
  EXPECT_EQ(normalized(R"({"type":"image","source":{"data":"data:image/gif;base64,R0"}})"),
            json(R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,R0"}})"));
  EXPECT_EQ(normalized(R"({"type":"image","source":{"media_type":"application/pdf","data":"QQ"}})"),
            std::nullopt);
  EXPECT_EQ(normalized(R"({"type":"text","text":"data:image/png;base64,QQ"})"), std::nullopt);
  EXPECT_EQ(normalized(R"({"type":"input_file","file_id":"f","filename":"a.pdf"})"),
            json(R"({"type":"file","file":{"file_id":"f","filename":"a.pdf"}})"));
  EXPECT_EQ(normalized(R"({"type":"input_file","file_id":"f"})", MediaMode::ImagesOnly), std::nullopt);
  // "detail" stands beside the URL here and must end up inside the "image_url" object. The same
  // part is refused when only base64 images are wanted, as its URL is a web link.
  const char* https = R"({"type":"image_url","image_url":"https://x/a.png","detail":"low"})";
  EXPECT_EQ(normalized(https, MediaMode::ImagesOnly),
            json(R"({"type":"image_url","image_url":{"url":"https://x/a.png","detail":"low"}})"));
  EXPECT_EQ(normalized(https, MediaMode::Base64ImagesOnly), std::nullopt);
  EXPECT_EQ(normalized(R"({"image_url":"https://x/a.png"})"), std::nullopt);
}

TEST(ToolMedia, MovesAnImageOutOfJsonText) {
  const Json content = Json(R"([{"type":"text","text":"ok"},{"type":"image","source":{"data":"QQ"}}])");
  const auto split = split_tool_result_media(&content);
  ASSERT_TRUE(split);
  // The image's place is taken by a text part, so the array keeps its length and order.
  EXPECT_EQ(split->text, to_canonical_json(json(R"([{"type":"text","text":"ok"},{"type":"text","text":")" +
                                                std::string(kToolMediaMovedText) + R"("}])")));
  ASSERT_EQ(split->media.size(), 1u);
  EXPECT_FALSE(split_tool_result_media(nullptr));
  const Json plain = Json("no media");
  EXPECT_FALSE(split_tool_result_media(&plain));

  JsonArray parts, messages;
  // With no media there must be no label and no message, or the client's conversation would gain
  // empty entries.
  append_labelled_tool_media(parts, "call_1", {});
  push_media_user_message(messages, {});
  EXPECT_TRUE(parts.empty() && messages.empty());
  append_labelled_tool_media(parts, "call_1", split->media);
  EXPECT_EQ(member(parts[0].as_object(), "text"), "[quilvane: media output of tool call call_1]");
  push_media_user_message(messages, parts);
  EXPECT_EQ(member(messages[0].as_object(), "role"), "user");
}

TEST(ToolMedia, SizeThresholdsForEmbeddedImagesAndElision) {
  const std::string head = "data:image/png;base64,";
  // The prefix is 22 bytes and counts towards the limit: 8169 letters make 8191 bytes, which is
  // not media, and 8170 make 8192, which is.
  const Json short_url = Json(head + std::string(8191 - head.size(), 'A'));
  const Json long_url = Json(head + std::string(8192 - head.size(), 'A'));
  EXPECT_FALSE(tool_result_has_media(short_url));
  EXPECT_TRUE(tool_result_has_media(long_url));

  Json values = JsonArray{Json(std::string(16383, 'A')), Json(std::string(16384, 'A'))};
  elide_long_data_strings(values);
  EXPECT_EQ(values.as_array()[0].as_string().size(), 16383u);
  EXPECT_EQ(values.as_array()[1], Json("[quilvane: omitted 16384 bytes]"));
}

TEST(ToolMedia, LooksNoDeeperThanThirtyTwoLevels) {
  // Wraps an image in the given number of "content" objects. At 32 it is still found, at 33 it is
  // not.
  auto nested = [](int levels) {
    Json value = json(R"({"type":"image","source":{"data":"QQ"}})");
    for (int i = 0; i < levels; ++i) value = JsonObject{{"content", std::move(value)}};
    return value;
  };
  const Json shallow = nested(32);
  Json deep = nested(33);
  EXPECT_TRUE(tool_result_has_media(shallow));
  EXPECT_FALSE(tool_result_has_media(deep));
  // Extraction takes the value by reference and may edit it, so a copy is kept to show that
  // finding nothing also changes nothing.
  const Json before = deep;
  JsonArray media;
  EXPECT_EQ(extract_media_parts(deep, media, MediaMode::AllMedia, Json(), "", true), 0u);
  EXPECT_EQ(deep, before);
}

}  // namespace
}  // namespace quilvane::test
