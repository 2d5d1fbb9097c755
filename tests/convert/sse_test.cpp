#include "convert/sse.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

std::string appended(std::initializer_list<std::string_view> chunks, std::string* tail_out = nullptr) {
  std::string buffer, tail;
  for (const auto chunk : chunks) append_sse_chunk(buffer, tail, chunk);
  if (tail_out) *tail_out = tail;
  return buffer;
}

TEST(SseChunks, ReassemblesCharactersCutBetweenChunks) {
  std::string tail;
  EXPECT_EQ(appended({"a\xE4\xB8", "\xAD"}), "a\xE4\xB8\xAD");
  EXPECT_EQ(appended({"\xF0", "\x9F\x98", "\x80"}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(appended({"\xF0", "\x9F\x98"}, &tail), "");
  EXPECT_EQ(tail, "\xF0\x9F\x98");
  EXPECT_EQ(appended({"x\xE4", ""}, &tail), "x");
  EXPECT_EQ(tail, "\xE4");
}

TEST(SseChunks, ReplacesEachMalformedSequenceOnce) {
  EXPECT_EQ(appended({"\xE4", "A"}),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(appended({"a\x80"
                      "b\xFF"
                      "c"}),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(appended({"\xE4\xB8"
                      "A"}),
            "\xEF\xBF\xBD"
            "A");
}

TEST(SseBlocks, CutsAtTheFirstSeparator) {
  struct Case {
    std::string_view buffer;
    std::optional<std::string_view> block;
    std::string_view left;
  };
  const Case cases[] = {
      {"data: 1\n\nevent: x", "data: 1", "event: x"}, {"data: 1\r\n\r\nrest", "data: 1", "rest"},
      {"data: 1\r\n\nrest", "data: 1\r", "rest"},     {"data: 1\n\r\n", std::nullopt, "data: 1\n\r\n"},
      {"data: 1\r\r", std::nullopt, "data: 1\r\r"},   {"\n\nx", "", "x"},
  };
  for (const auto& [input, block, left] : cases) {
    std::string buffer(input);
    EXPECT_EQ(take_next_sse_event(buffer), block) << input;
    EXPECT_EQ(buffer, left) << input;
  }
}

TEST(SseBlocks, ReaderAgreesWithTheBufferHoweverTheInputIsCut) {
  const std::string stream =
      "event: a\ndata: {\"x\":\"\xE4\xB8\xAD\"}\n\ndata: 2\r\n\r\n\n\ndata: 3\r\n\ndata: tail";
  std::vector<std::string> whole;
  std::string buffer = stream;
  while (auto block = take_next_sse_event(buffer)) whole.push_back(*block);
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    SseReader reader;
    std::vector<std::string> cut;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.append(std::string_view(stream).substr(at, step));
      while (auto block = reader.next()) cut.emplace_back(*block);
    }
    EXPECT_EQ(cut, whole) << "step " << step;
    EXPECT_EQ(reader.rest(), "data: tail");
  }
}

TEST(SseFields, StripsOneBlankAfterTheColon) {
  EXPECT_EQ(strip_sse_field_prefix("data:x", "data"), "x");
  EXPECT_EQ(strip_sse_field_prefix("data: x", "data"), "x");
  EXPECT_EQ(strip_sse_field_prefix("data:  x", "data"), " x");
  EXPECT_EQ(strip_sse_field_prefix("data:", "data"), "");
  EXPECT_EQ(strip_sse_field_prefix("data", "data"), std::nullopt);
  EXPECT_EQ(strip_sse_field_prefix("Data: x", "data"), std::nullopt);
  EXPECT_EQ(strip_sse_field_prefix(": comment", "data"), std::nullopt);
  EXPECT_EQ(strip_sse_field_prefix("dataset: x", "data"), std::nullopt);

  const SseFields fields = read_sse_fields("event: delta\r\ndata: a\n: note\ndata: b");
  EXPECT_EQ(fields.event, "delta");
  EXPECT_EQ(fields.data, "a\nb");
}

TEST(SseReader, ABlockThatNeverEndsIsHeldToTheLimit) {
  SseReader reader(16);
  reader.append("data: a\n\ndata: 0123456789");
  EXPECT_EQ(reader.next(), "data: a");
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.overflowed());
  reader.append("0123456789");  // 26 bytes and still no blank line
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.overflowed());
  EXPECT_FALSE(reader.has_pending());
  // Nothing after it is read: where the block ended is lost.
  reader.append("\n\ndata: b\n\n");
  EXPECT_FALSE(reader.next());
}

TEST(SseWriter, WritesOneEventOnThreeLines) {
  EXPECT_EQ(format_sse_event("ping", json(R"({"type":"ping"})")),
            "event: ping\ndata: {\"type\":\"ping\"}\n\n");
  EXPECT_EQ(format_sse_event("x", Json(JsonObject{{"t", "a\nb \xE4\xB8\xAD"}})),
            "event: x\ndata: {\"t\":\"a\\nb \xE4\xB8\xAD\"}\n\n");
}

}  // namespace
}  // namespace quilvane::test
