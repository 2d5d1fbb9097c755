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

TEST(SseBlocks, CutsAtTheFirstBlankLineWhicheverWayItsLinesEnd) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> block;
    std::string_view left;
  };
  const Case cases[] = {
      {"data: 1\n\nevent: x", "data: 1", "event: x"}, {"data: 1\r\n\r\nrest", "data: 1", "rest"},
      {"data: 1\r\n\nrest", "data: 1", "rest"},       {"data: 1\n\r\nrest", "data: 1", "rest"},
      {"data: 1\r\rrest", "data: 1", "rest"},         {"event: a\rdata: 1\r\r", "event: a\ndata: 1", ""},
      {"data: 1\r\n", std::nullopt, "data: 1\n"},     {"\n\nx", "", "x"},
  };
  for (const auto& [input, block, left] : cases) {
    std::string buffer = appended({input});
    EXPECT_EQ(take_next_sse_event(buffer), block) << input;
    EXPECT_EQ(buffer, left) << input;
  }
}

// An event stream's lines may end in CR LF, LF or CR alone: cut anywhere, even between the CR and the LF of
// one line end, every way reads the same blocks, with their lines ending in LF, and the last block of a
// stream that ends in a CR is complete at once, not once more bytes come. A byte-order mark the stream opens
// with, however it is cut, is no part of its first line.
TEST(SseBlocks, ReaderAgreesWithTheBufferHoweverTheInputIsCut) {
  const std::string lf =
      "event: a\ndata: {\"x\":\"\xE4\xB8\xAD\"}\n\ndata: 2\n\n\n\ndata: 3\n\n: c\ndata: 4\n\n";
  std::vector<std::string> whole;
  std::string buffer = lf;
  while (auto block = take_next_sse_event(buffer)) whole.push_back(*block);
  ASSERT_EQ(whole.size(), 5u);
  const auto with_ends = [&](std::string_view end) {
    std::string text;
    for (const char c : lf) text += c == '\n' ? std::string(end) : std::string(1, c);
    return text;
  };
  for (const std::string& stream :
       {lf, with_ends("\r\n"), with_ends("\r"), "\xEF\xBB\xBF" + lf, "\xEF\xBB\xBF" + with_ends("\r\n")}) {
    for (std::size_t step = 1; step <= stream.size(); ++step) {
      SseReader reader;
      std::vector<std::string> cut;
      for (std::size_t at = 0; at < stream.size(); at += step) {
        reader.append(std::string_view(stream).substr(at, step));
        while (auto block = reader.next()) cut.emplace_back(*block);
      }
      EXPECT_EQ(cut, whole) << "step " << step << " of " << stream.substr(0, 12);
      EXPECT_EQ(reader.rest(), "");
      EXPECT_FALSE(reader.has_pending());
    }
  }
}

// Events that follow white space and marks, the way a body that may be a document opens, reach the reader
// with their first line whole, however the opening is cut.
TEST(SseEventsOrDocument, EventsAfterTheOpeningMarksKeepTheirFirstLine) {
  for (const std::string opening : {"\xEF\xBB\xBF", "\n\xEF\xBB\xBF", "\xEF\xBB\xBF\r\n\xEF\xBB\xBF"}) {
    const std::string body = opening + "event: a\ndata: 1\n\n";
    for (std::size_t step = 1; step <= body.size(); ++step) {
      EventsOrDocument events_or_document("{[");
      SseReader reader;
      std::vector<std::pair<std::string, std::string>> read;
      for (std::size_t at = 0; at < body.size(); at += step) {
        events_or_document.feed(std::string_view(body).substr(at, step), reader);
        while (auto block = reader.next()) {
          const SseFields fields = read_sse_fields(*block);
          read.emplace_back(fields.event.value_or(""), fields.data.value_or(""));
        }
      }
      EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}})) << "step " << step;
    }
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
