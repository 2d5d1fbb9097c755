#include "net/content_encoding.h"

#include <zstd.h>

#include "platform/process.h"
#include "support/expect.h"
#include "support/gzip.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using net::decode_content_encoding;
using namespace std::chrono_literals;

std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

std::string brotli(std::string_view plain) {
  const TempHome home;
  const Path file = home.write("plain", plain);
  return must(run_process({"brotli", "-c", file.string()}, 30s)).standard_output;
}

std::optional<std::string> decoded(std::string_view list, std::string_view body,
                                   std::size_t limit = SIZE_MAX) {
  return must(decode_content_encoding(list, body, limit));
}

TEST(ContentEncoding, HeadersAreJoinedLowerCasedAndSkippedWhenTheyNameNothing) {
  EXPECT_EQ(net::content_encoding_of_headers({{"Content-Encoding", "gzip"}, {"content-encoding", "BR"}}),
            "gzip, br");
  EXPECT_EQ(net::content_encoding_of_headers({{"Content-Encoding", "identity"}}), std::nullopt);
  EXPECT_EQ(net::content_encoding_of_headers({{"Content-Encoding", " , ,"}}), std::nullopt);
  EXPECT_EQ(net::content_encoding_of_headers({{"Content-Encoding", "gzip\xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(net::content_encoding_of_headers({{"Content-Type", "text/plain"}}), std::nullopt);
}

TEST(ContentEncoding, EachCodingIsUndoneLastFirst) {
  const std::string plain = "{\"hello\": \"world\"}";
  EXPECT_FALSE(decode_content_encoding("gzip, br", gzip(brotli(plain)), SIZE_MAX))
      << "brotli is undone first";
  EXPECT_EQ(decoded("br, gzip", gzip(brotli(plain))), plain);
  EXPECT_EQ(decoded("x-gzip", gzip(plain)), plain);
  EXPECT_EQ(decoded("gzip, identity", gzip(plain)), plain);
  EXPECT_EQ(decoded("zst", zstd(plain)), plain);
  EXPECT_EQ(decoded("zstd", zstd(plain)), plain);
  EXPECT_EQ(decoded("deflate", deflate_as(plain, 15)), plain);
  EXPECT_EQ(decoded("deflate", deflate_as(plain, -15)), plain) << "raw deflate through the fallback";
}

TEST(ContentEncoding, UnknownOrUnlistedCodingsLeaveTheBodyAlone) {
  const std::string body = gzip("x");
  EXPECT_EQ(decoded("identity", body), std::nullopt);
  EXPECT_EQ(decoded(" , ", body), std::nullopt);
  EXPECT_EQ(decoded("compress", body), std::nullopt);
  EXPECT_EQ(decoded("gzip, compress", body), std::nullopt);
  EXPECT_EQ(decoded("GZIP", body), std::nullopt)
      << "tokens are compared as the header reader lower-cased them";
}

TEST(ContentEncoding, CorruptDataFails) {
  const auto result = decode_content_encoding("deflate", "this is not deflate at all", SIZE_MAX);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, net::ContentDecodeError::Kind::Corrupt);
  const std::string cut = gzip(std::string(1000, 'a')).substr(0, 12);
  EXPECT_FALSE(decode_content_encoding("gzip", cut, SIZE_MAX));
  EXPECT_FALSE(decode_content_encoding("zstd", "garbage", SIZE_MAX));
  EXPECT_FALSE(decode_content_encoding("br", "garbage", SIZE_MAX));
}

TEST(ContentEncoding, OutputOfExactlyTheLimitPassesAndOneByteMoreFails) {
  const std::string plain(1000, 'z');
  for (const auto& [coding, body] : {std::pair<std::string, std::string>{"gzip", gzip(plain)},
                                     {"zstd", zstd(plain)},
                                     {"br", brotli(plain)},
                                     {"deflate", deflate_as(plain, 15)}}) {
    EXPECT_EQ(decoded(coding, body, 1000), plain) << coding;
    const auto over = decode_content_encoding(coding, body, 999);
    ASSERT_FALSE(over) << coding;
    EXPECT_EQ(over.error().kind, net::ContentDecodeError::Kind::TooLarge) << coding;
    EXPECT_EQ(over.error().text, "解压输出超过上限 999 字节") << coding;
  }
}

TEST(ContentEncoding, ABombStopsAtTheLimit) {
  // 64 MiB of zeros, twice compressed to a few hundred bytes.
  const std::string zeros(64 << 20, '\0');
  const std::string bomb = gzip(gzip(zeros));
  ASSERT_LT(bomb.size(), 10000U);
  const auto start = std::chrono::steady_clock::now();
  const auto result = decode_content_encoding("gzip, gzip", bomb, 1 << 20);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, net::ContentDecodeError::Kind::TooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "decoding stops at the limit";
}

TEST(ContentEncoding, AStackOfCodingsPastTheCapIsRefusedBeforeAnyIsUndone) {
  // Each layer is a pass over the whole body: thousands of them held the reader for seconds.
  const std::string plain = "{\"ok\":true}";
  std::string layered = plain;
  std::string list;
  for (std::size_t layers = 1; layers <= net::kMaxContentCodings + 1; ++layers) {
    layered = gzip(layered);
    list += layers == 1 ? "gzip" : ", gzip";
    const auto result = decode_content_encoding(list, layered);
    if (layers <= net::kMaxContentCodings) {
      EXPECT_EQ(decoded(list, layered), plain) << layers;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, net::ContentDecodeError::Kind::Corrupt);
    EXPECT_EQ(result.error().text, "content-encoding stacks 5 codings, more than 4");
  }
  // "identity" and empty pieces are no codings; an unknown one counts as one.
  EXPECT_EQ(decoded("gzip, identity, , identity, gzip", gzip(gzip(plain))), plain);
  EXPECT_FALSE(decode_content_encoding("compress, gzip, gzip, gzip, gzip", plain));
}

/// What the decoder makes of the body fed in pieces of `piece` bytes, then finished; or its error.
Result<std::string, net::ContentDecodeError> decoded_in_pieces(std::string_view list, std::string_view body,
                                                               std::size_t piece) {
  auto decoder = TRY(net::ContentDecoder::for_codings(list));
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) TRY(decoder->feed(body.substr(at, piece), out));
  TRY(decoder->finish(out));
  return out;
}

// A body decoded as it comes gives what the whole body gives, however it is cut; one that stops before its
// end, or is no such coding, fails.
TEST(ContentDecoder, DecodesPieceByPieceWhateverTheCutsAndTellsAShortBody) {
  std::string plain;
  for (int line = 0; line < 3000; ++line) plain += fmt::format("data: {{\"n\":{}}}\n\n", line);
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"gzip", gzip(plain)},
      {"deflate", deflate_as(plain, 15)},
      {"deflate", deflate_as(plain, -15)},
      {"br", brotli(plain)},
      {"zstd", zstd(plain) + zstd("and a second frame")},
      {"br, gzip", gzip(brotli(plain))},
  };
  for (const auto& [list, body] : bodies) {
    SCOPED_TRACE(list);
    const std::string whole = must(decode_content_encoding(list, body)).value();
    EXPECT_TRUE(whole.starts_with(plain));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()})
      EXPECT_EQ(must(decoded_in_pieces(list, body, piece)), whole) << piece;
    EXPECT_FALSE(decoded_in_pieces(list, body.substr(0, body.size() / 2), 100));
  }
  EXPECT_FALSE(decoded_in_pieces("gzip", "definitely not gzip", 4));
  EXPECT_FALSE(decoded_in_pieces("zstd", "garbage", 4));
  EXPECT_FALSE(must(net::ContentDecoder::for_codings("compress")));
  EXPECT_FALSE(must(net::ContentDecoder::for_codings("identity")));
  EXPECT_FALSE(net::ContentDecoder::for_codings("gzip, gzip, gzip, gzip, gzip"));
  auto limited = must(net::ContentDecoder::for_codings("gzip", 1000));
  std::string out;
  const auto over = limited->feed(gzip(std::string(1 << 20, 'a')), out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, net::ContentDecodeError::Kind::TooLarge);
}

}  // namespace
}  // namespace quilvane::test
