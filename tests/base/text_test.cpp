/*
 * Exercises the base helpers for text, encodings, digests and identifiers, time and decimals
 * through fixed inputs and their exact outputs. Parsers and decoders answer malformed input with
 * an empty optional, while the text helpers pass invalid bytes through or replace them. The tests
 * share no state, so each can be run by itself.
 */
#include "base/text.h"

#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/time.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndLowerCasesBeyondAscii) {
  EXPECT_EQ(trim("\u3000\u00a0 a b\t\n\u2029"), "a b");
  // The zero width space is not white space in Unicode, so it must survive trimming.
  EXPECT_EQ(trim("\u200b"), "\u200b");
  EXPECT_TRUE(is_blank(" \u2003\r\n"));
  // A sigma becomes ς at the end of a word but σ at its start or standing alone. İ turns into two
  // code points, so the result can have more characters than the input.
  EXPECT_EQ(to_lower("ÀÉÎ ΣΑΣ Σ ΣΑ Straße İ ABC"), "àéî σας σ σα straße i\u0307 abc");
  // The literal is split because B is a hex digit and would be read as part of the \xFF escape.
  // The invalid byte passes through unchanged.
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xFF"
            "b");
  EXPECT_EQ(ascii_lower("ÀB"), "Àb");
  EXPECT_TRUE(equals_ignore_case("Content-Type", "content-TYPE"));
}

TEST(Text, NeverCutsInsideACharacter) {
  EXPECT_EQ(count_chars("密钥ab"), 4u);
  EXPECT_EQ(take_chars("密钥ab", 1), "密");
  // Each of these characters takes 3 bytes, so a limit of 5 has room for one and a limit of 6 for
  // both.
  EXPECT_EQ(take_bytes("密钥", 5), "密");
  EXPECT_EQ(take_bytes("密钥", 6), "密钥");
  // The stray byte FF gets one replacement character, and the cut-off sequence E5 AF gets one for
  // both its bytes.
  EXPECT_EQ(to_valid_utf8("a\xFF\xE5\xAF"), "a\uFFFD\uFFFD");
  // C0 80 is an overlong form of the zero character, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_EQ(debug_quoted("a\"\\\n\x01"), R"("a\"\\\n\u{1}")");
}

TEST(Encoding, HexPercentAndBase64) {
  EXPECT_EQ(hex_encode_lower(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hex_encode_lower(""), "");
  EXPECT_EQ(percent_encode("a-._~ /é"), "a-._~%20%2F%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
  // Escapes that are malformed or cut short stay as they were written and do not fail the whole
  // text.
  EXPECT_EQ(percent_decode("%41%2f%zz%"), "A/%zz%");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  // Missing padding is accepted, but padding followed by more data is refused.
  EXPECT_EQ(base64_decode("YWI"), "ab");
  EXPECT_EQ(base64_decode("YW=I"), std::nullopt);
  // The standard alphabet would give +/8= here; the URL form swaps the two signs and leaves the
  // padding out.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
}

TEST(Crypto, DigestsAndIdentifiers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("").size(), 32u);
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(constant_time_equals("secret", "secrets"));
  const std::string uuid = new_uuid();
  EXPECT_THAT(uuid,
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Across the refills of the random bytes behind them, on two threads: no identifier comes twice.
  std::set<std::string> seen{uuid};
  // The thread fills a vector of its own and is joined before the merge, so the set needs no lock.
  // The total is 1 + 100 + 100 = 201, and a repeated identifier would make it smaller.
  std::vector<std::string> other;
  std::thread([&] {
    for (int i = 0; i < 100; ++i) other.push_back(new_uuid());
  }).join();
  for (int i = 0; i < 100; ++i) seen.insert(new_uuid());
  seen.insert(other.begin(), other.end());
  EXPECT_EQ(seen.size(), 201u);
  EXPECT_THAT(new_uuid_simple(), testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(uuid_from_bytes(sha256("x")), uuid_from_bytes(sha256("x")));
  // The version and variant bits are set, the first sixteen bytes taken and fewer filled with zeros.
  EXPECT_EQ(uuid_from_bytes(
                std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xff", 17)),
            "00010203-0405-4607-8809-0a0b0c0d0e0f");
  // Of the bytes filled in as zeros, the seventh becomes 40 and the ninth 80 through the version
  // and variant bits.
  EXPECT_EQ(uuid_from_bytes("\xff"), "ff000000-0000-4000-8000-000000000000");
}

TEST(Time, Rfc3339) {
  const Timestamp time = from_unix_millis(1738332309123);
  EXPECT_EQ(format_rfc3339(time), "2025-01-31T14:05:09.123+00:00");
  EXPECT_EQ(format_rfc3339(from_unix_seconds(0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(parse_rfc3339("2025-01-31T16:05:09.123+02:00"), time);
  // Digits beyond microseconds are dropped: .123456789 is read as 123 ms and 456 µs. A lower-case
  // t is accepted.
  EXPECT_EQ(parse_rfc3339("2025-01-31t14:05:09.123456789Z"), time + std::chrono::microseconds(456));
  // Refused here are a day the calendar lacks, a missing offset, hour 24 and a point without
  // digits.
  for (const char* bad :
       {"2025-02-30T00:00:00Z", "2025-01-31T14:05:09", "2025-01-31T24:00:00Z", "2025-01-31T14:05:09.Z", ""}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST(Decimal, ExactMoney) {
  const Decimal price = *Decimal::parse("0.000003");
  // A product keeps its factors' decimal places, so trailing zeros show; equality further down
  // goes by value, while the text keeps the scale.
  EXPECT_EQ((price * Decimal(1'000'000)).to_string(), "3.000000");
  EXPECT_EQ((*Decimal::parse("0.1") + *Decimal::parse("0.2")).to_string(), "0.3");
  EXPECT_EQ(*Decimal::parse("1.50"), *Decimal::parse("1.5"));
  EXPECT_EQ(Decimal::parse("1.50")->to_string(), "1.50");
  // Halves go to the even digit: 2.675 rises to 2.68, while 2.665 stays at 2.66. Binary floating
  // point could not hold either value exactly.
  EXPECT_EQ(Decimal::parse("2.675")->rounded(2).to_string(), "2.68");
  EXPECT_EQ(Decimal::parse("2.665")->rounded(2).to_string(), "2.66");
  EXPECT_EQ(Decimal::parse("-1.2300")->normalized().to_string(), "-1.23");
  EXPECT_EQ(Decimal(15).divided_by_power_of_ten(6).to_string(), "0.000015");
  for (const char* bad : {"", "1.2.3", "1e5", "abc", "."})
    EXPECT_EQ(Decimal::parse(bad), std::nullopt) << bad;
}

TEST(Decimal, WritesEveryDigitAndAtLeastOneBeforeThePoint) {
  // This is 2^96 - 1, a number of 29 digits, so a scale of 28 leaves one digit before the point.
  const __int128 largest = (__int128{1} << 96) - 1;
  const struct {
    __int128 digits;
    int scale;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {0, 3, "0.000"},
      {5, 3, "0.005"},
      {-5, 3, "-0.005"},
      {12345, 2, "123.45"},
      {-12345, 0, "-12345"},
      {100, 0, "100"},
      {1, 28, "0.0000000000000000000000000001"},
      {largest, 28, "7.9228162514264337593543950335"},
      {-largest, 0, "-79228162514264337593543950335"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(Decimal(each.digits, each.scale).to_string(), each.text) << each.text;
    // Reading the text back must give the same value, which covers the parser at both ends of the
    // range too.
    EXPECT_EQ(Decimal::parse(each.text), Decimal(each.digits, each.scale)) << each.text;
  }
}

}  // namespace
}  // namespace quilvane::test
