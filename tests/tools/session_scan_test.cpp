/*
 * Checks how session logs are found, read and parsed, from ids, timestamps and message text up to
 * files on disk. Two small helpers take JSON text, so a case can be written as the raw value a log
 * line would hold. The file tests plant real files, links and folders in a temporary home of their
 * own, then compare what the collectors and the two line readers return. The growth tests time one
 * operation at two input sizes and bound the ratio, so a quadratic step fails them; fixed
 * expectations beside them guard the results themselves.
 */
#include "tools/session_scan.h"

#include <limits>

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/expect.h"
#include "support/growth.h"
#include "support/odd_files.h"
#include "support/temp_home.h"
#include "tools/codex/sessions.h"
#include "tools/gemini/chat_file.h"

namespace quilvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes JSON text, not a plain string: a text timestamp needs its own quotes inside the argument,
// while a bare number or true is passed as it stands.
std::optional<std::int64_t> time_of(std::string_view text) {
  const Json value = json(text);
  return parse_timestamp_ms(value);
}

std::string text_of(std::string_view text) {
  const Json value = json(text);
  return message_content_to_text(value);
}

// An id must be 1 to 256 bytes long. A leading dash could pass for a command option, a slash or
// ".." could lead to another folder, and a trailing dot, a space and non-ASCII letters are refused
// as well.
TEST(SessionIds, AcceptOnlyPlainNamesThatCannotLeaveAFolder) {
  const std::pair<std::string, bool> cases[] = {{"a", true},
                                                {"a-b.c_d", true},
                                                {std::string(256, 'x'), true},
                                                {"", false},
                                                {std::string(257, 'x'), false},
                                                {"-a", false},
                                                {"a.", false},
                                                {"a/b", false},
                                                {"a b", false},
                                                {"\xc3\xa9t\xc3\xa9", false},
                                                {"..", false}};
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_session_id(id), valid) << id;
  EXPECT_EQ(shell_quote_session_id("ab-1"), "ab-1");
  // Single quotes keep the shell from acting on the semicolon and the tilde; the plain id above
  // needs none and comes back unchanged.
  EXPECT_EQ(shell_quote_session_id("a b;rm -rf ~"), "'a b;rm -rf ~'");
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote is added, and it is opened again: 'it' then \' then 's'.
  EXPECT_EQ(shell_quote_session_id("it's"), "'it'\\''s'");
}

TEST(SessionTimes, ReadSecondsMillisecondsAndTextAndSaturate) {
  // Small numbers count as seconds and are multiplied by 1000.
  EXPECT_EQ(time_of(("1700000000")), 1700000000000);
  EXPECT_EQ(time_of(("1700000000123")), 1700000000123);
  // The boundary value 10^12 itself still counts as seconds, giving 10^15, whereas the larger
  // 1700000000123 above is kept as milliseconds.
  EXPECT_EQ(time_of(("1000000000000")), 1000000000000000);
  // The fraction goes before the multiplication: .9 of a second does not turn into 900 ms.
  EXPECT_EQ(time_of(("1700000000.9")), 1700000000000);
  EXPECT_EQ(time_of((R"("2025-01-01T00:00:00Z")")), 1735689600000);
  // 01:00 at an offset of +01:00 is midnight UTC, so the result is the previous case plus 250 ms.
  EXPECT_EQ(time_of((R"("2025-01-01T01:00:00.250+01:00")")), 1735689600250);
  EXPECT_EQ(time_of((R"("2025-01-01")")), std::nullopt);
  EXPECT_EQ(time_of(("true")), std::nullopt);
  // Seconds that would overflow when made milliseconds are held at the limit, not wrapped.
  EXPECT_EQ(time_of(("-9000000000000000000")), std::numeric_limits<std::int64_t>::min());
  // This double lies far outside the 64-bit range, where a plain cast to an integer would be
  // undefined behaviour.
  EXPECT_EQ(time_of(("-1e300")), std::numeric_limits<std::int64_t>::min());
  // 2^64 - 1 parses as an unsigned integer that no signed 64-bit value can hold, so it has to be
  // limited before it is converted.
  EXPECT_EQ(time_of(("18446744073709551615")), std::numeric_limits<std::int64_t>::max());
}

TEST(SessionTexts, RenderContentTruncateAndNameFolders) {
  // Parts are joined by one line feed. A tool call without a name shows as unknown, a tool result
  // gives the text nested in it, and the blank text and the bare string add nothing, not even an
  // empty line.
  EXPECT_EQ(text_of((
                R"([{"type":"text","text":"a"},{"type":"tool_use"},{"type":"tool_use","name":"Bash"},
                    {"type":"text","text":"  "},{"type":"tool_result","content":[{"type":"text","text":"ok"}]},
                    "bare", {"type":"output_text","output_text":"out"}])")),
            "a\n[Tool: unknown]\n[Tool: Bash]\nok\nout");
  // Given a list, the calls go there, in their order, and none into the text.
  std::vector<std::string> calls;
  const Json content = json(R"([{"type":"text","text":"a"},{"type":"tool_use","name":"Bash"},
                                 {"type":"content","content":[{"type":"toolCall","name":"read"}]}])");
  // The second call sits inside a nested content list and has another type spelling, so the list
  // of calls must be handed down through the recursion. The text is "a" with no line feed after
  // it, since moved calls leave no empty lines.
  EXPECT_EQ(message_content_to_text(content, &calls), "a");
  EXPECT_THAT(calls, ElementsAre("Bash", "read"));
  EXPECT_EQ(text_of((R"({"text": 3})")), "");
  // Outer spaces are trimmed before the length is measured, and the three dots come on top of the
  // limit.
  EXPECT_EQ(truncate_text("  abcdef  ", 3), "abc...");
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";
  // The limit counts characters, not bytes: these 80 characters take 160 bytes and still fit. One
  // more character brings the dots, and the cut falls between characters.
  EXPECT_EQ(truncate_text(eighty, 80), eighty);
  EXPECT_EQ(truncate_text(eighty + "x", 80), eighty + "...");
  // Both kinds of slash separate segments whatever the platform, and trailing ones are skipped. A
  // path that is blank or only separators has no last segment.
  EXPECT_EQ(last_path_segment("C:\\Users\\dev\\shop\\"), "shop");
  EXPECT_EQ(last_path_segment("C:/work/app//"), "app");
  EXPECT_EQ(last_path_segment("   "), std::nullopt);
  EXPECT_EQ(last_path_segment("/"), std::nullopt);
}

TEST(SessionFiles, CollectByLayoutWithoutLinksAndWalkALinkCycleOnce) {
  TempHome home;
  home.write("root/top.jsonl", "");
  home.write("root/p/one.jsonl", "");
  home.write("root/p/deep/two.jsonl", "");
  home.write("root/p/CAPS.JSONL", "");
  std::filesystem::create_directory_symlink(home / "root/p", home / "root/link");
  std::filesystem::create_symlink(home / "root/top.jsonl", home / "root/p/linked.jsonl");
  // A link from deep inside back up to the root makes a cycle.
  std::filesystem::create_directory_symlink(home / "root", home / "root/p/deep/up");

  std::vector<Path> nested, flat, below;
  // With the first flag set, only files exactly one folder below the root count: top.jsonl is too
  // high and deep/two.jsonl too low. The linked file, the linked folder and the upper-case
  // extension are left out too.
  collect_session_files(home / "root", true, true, nested);
  collect_session_files(home / "root", false, true, flat);
  // This walk does follow links, so it must remember the folders it has visited. The folder p can
  // be reached as p and as link, yet one.jsonl appears once.
  collect_jsonl_files(home / "root", below);
  EXPECT_THAT(nested, ElementsAre(home / "root/p/one.jsonl"));
  EXPECT_THAT(flat, ElementsAre(home / "root/top.jsonl"));
  // Names are compared, and sorted first, because a folder's listing order is not fixed and p may
  // be entered by either of its two paths. The file link is listed beside its target: folders are
  // visited once, but files are not merged.
  std::vector<std::string> names;
  for (const Path& path : below) names.push_back(path.filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("linked.jsonl", "one.jsonl", "top.jsonl", "two.jsonl"));

  // A root that does not exist adds nothing to the list and raises no error.
  std::vector<Path> missing;
  collect_jsonl_files(home / "nowhere", missing);
  EXPECT_THAT(missing, IsEmpty());
}

TEST(SessionFiles, ReadTheHeadAndOnlyTheLastSixteenKibibytes) {
  TempHome home;
  // 16,383 bytes: read whole.
  std::string small = "first\n" + std::string(16383 - 6 - 5, 'x') + "\nlast";
  ASSERT_EQ(small.size(), 16383u);
  auto lines = must(read_head_and_tail_lines(home.write("small.jsonl", small), 1, 1));
  EXPECT_THAT(lines.head, ElementsAre("first"));
  // The last line counts although no line feed ends it.
  EXPECT_THAT(lines.tail, ElementsAre("last"));

  // Exactly 16,384 bytes: the tail window starts at the file's start, so its first line is kept.
  std::string exact = "first\n" + std::string(16384 - 6, 'y');
  lines = must(read_head_and_tail_lines(home.write("exact.jsonl", exact), 1, 5));
  // Five lines are asked for and the file has two, so both come back, the first included.
  EXPECT_EQ(lines.tail.front(), "first");

  // Larger, the window beginning inside a two-byte character: the cut line is dropped undecoded.
  std::string large =
      "head\n" + std::string(20000, 'z') + "\xc3\xa9" + std::string(16384 - 10, 'w') + "\nend\n";
  lines = must(read_head_and_tail_lines(home.write("large.jsonl", large), 3, 30));
  EXPECT_THAT(
      lines.head,
      ElementsAre("head", std::string(20000, 'z') + "\xc3\xa9" + std::string(16384 - 10, 'w'), "end"));
  // The middle line of 36,376 bytes is longer than the window, so its start lies outside and the
  // tail leaves it out. The head is not bound by the window and returns the same line whole.
  EXPECT_THAT(lines.tail, ElementsAre("end"));

  // No line feed in the window at all: no tail.
  lines = must(read_head_and_tail_lines(home.write("one-line.jsonl", std::string(40000, 'q')), 1, 3));
  EXPECT_THAT(lines.tail, IsEmpty());

  EXPECT_FALSE(read_head_and_tail_lines(home / "absent.jsonl", 1, 1));
  std::filesystem::create_directory(home / "folder.jsonl");
  EXPECT_FALSE(read_head_and_tail_lines(home / "folder.jsonl", 1, 1));
}

TEST(SessionFiles, LineReaderSkipsBadUtf8ButEndsAtAReadError) {
  TempHome home;
  // The bytes are 5 for "one" with its CR LF, 3 for the two bad bytes and their line feed, and 5
  // for "three": the offset of 13 checked below.
  LineReader reader(home.write("log.jsonl", "one\r\n\xff\xfe\nthree"));
  std::vector<std::string> seen;
  std::optional<std::string> line;
  while (reader.next(line)) seen.push_back(line.value_or("<unreadable>"));
  // The reader returns true with an empty optional for a line that is not UTF-8, so a caller must
  // test both the result and the optional. The carriage return is stripped from the first line.
  EXPECT_THAT(seen, ElementsAre("one", "<unreadable>", "three"));
  // The final line is delivered even though no line feed ends it; this flag tells a caller that it
  // may still be growing.
  EXPECT_FALSE(reader.last_line_complete());
  EXPECT_EQ(reader.offset(), 13u);

  // A folder does not open, and says why.
  std::filesystem::create_directory(home / "dir");
  LineReader folder(home / "dir");
  EXPECT_FALSE(folder.is_open());
  EXPECT_EQ(folder.open_error(), std::errc::is_a_directory);
  EXPECT_FALSE(folder.next(line));
}

// Both readers of the session logs refuse at once what is not a regular file.
TEST(SessionFiles, ReadersRefuseWhatIsNotARegularFileAtOnce) {
  TempHome home;
  for (const OddFile kind : kOddFiles) {
    SCOPED_TRACE(odd_file_name(kind));
    const Path odd = home / "projects" / "odd.jsonl";
    plant_odd_file(odd, kind);
    // Set before the first open, so it spans both readers. A plain open of a named pipe, for one,
    // waits until a writer comes, so a refusal has to come without waiting.
    const Deadline deadline(30);
    LineReader reader(odd);
    EXPECT_FALSE(reader.is_open());
    std::optional<std::string> line;
    EXPECT_FALSE(reader.next(line));
    EXPECT_FALSE(read_head_and_tail_lines(odd, 10, 30));
  }
}

TEST(SessionFiles, ReadsLinesInTimeThatGrowsWithThem) {
  TempHome home;
  // The shapes hold plain function pointers, which cannot capture the home, so writing the file is
  // left to this lambda. Each size gets a file name of its own.
  const auto file_of = [&](std::string name, std::string text) { return home.write(name, text); };
  const struct {
    const char* name;
    std::size_t n;
    std::string (*make)(std::size_t);
  } shapes[] = {
      {"one line of n bytes", 1 << 20, [](std::size_t n) { return std::string(n, 'x') + "\n"; }},
      {"n short lines", 50'000,
       [](std::size_t n) {
         std::string text;
         for (std::size_t i = 0; i < n; ++i) text += "{\"a\":1}\n";
         return text;
       }},
  };
  for (const auto& shape : shapes) {
    const double ratio = growth_ratio(
        shape.n, [&](std::size_t n) { return file_of(std::to_string(n) + ".jsonl", shape.make(n)); },
        [](const Path& path) {
          LineReader reader(path);
          std::optional<std::string> line;
          while (reader.next(line)) {
          }
        });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("session lines, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
  // A Codex message of many request headings: the last one is the request.
  const auto headings = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "## My request for Codex\nline " + std::to_string(i) + "\n";
    return text;
  };
  EXPECT_EQ(CodexSessions::ide_request(headings(3)), "line 2");
  const double ratio =
      growth_ratio(500, headings, [](const std::string& text) { (void)CodexSessions::ide_request(text); });
  EXPECT_LT(ratio, kLinearGrowthBound);
  std::printf("session lines, a Codex message of n request headings: n to 10n took %.1fx\n", ratio);
}

/// A Gemini CLI chat in JSON Lines of a header and n messages.
std::string gemini_messages(std::size_t n) {
  // Ids run from m0 to m(n-1), which the patch lines built by the callers rely on. Doubled braces
  // are how fmt writes a literal brace.
  std::string text = "{\"sessionId\":\"s\",\"projectHash\":\"h\"}\n";
  for (std::size_t i = 0; i < n; ++i)
    text += fmt::format("{{\"id\":\"m{}\",\"type\":\"user\",\"content\":\"x\"}}\n", i);
  return text;
}

TEST(SessionFiles, ReadsGeminiChatLinesInTimeThatGrowsWithThem) {
  const struct {
    const char* name;
    std::string (*make)(std::size_t);
  } shapes[] = {
      {"n messages removed one a line",
       [](std::size_t n) {
         // Removal starts with m0, the front of the list, where erasing from an array would shift
         // all later messages for each line and make the whole quadratic.
         std::string text = gemini_messages(n);
         for (std::size_t i = 0; i < n; ++i)
           text += fmt::format("{{\"$patch\":{{\"removeIds\":[\"m{}\"]}}}}\n", i);
         return text;
       }},
      {"n messages moved to the end one a line",
       [](std::size_t n) {
         // Each line takes the message then at the front to the end, so after n lines the order is
         // the first one again, after n moves.
         std::string text = gemini_messages(n);
         for (std::size_t i = 0; i < n; ++i)
           text += fmt::format("{{\"$patch\":{{\"orderIds\":[\"m{}\"]}}}}\n", i);
         return text;
       }},
      {"n tool calls of one message patched one a line",
       [](std::size_t n) {
         // One message holds n calls and each patch names one of them, so searching the calls from
         // the start for each line would be quadratic.
         std::string text = "{\"id\":\"g\",\"type\":\"gemini\",\"toolCalls\":[";
         for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}{{\"id\":\"c{}\"}}", i ? "," : "", i);
         text += "]}\n";
         for (std::size_t i = 0; i < n; ++i) {
           text += fmt::format(
               "{{\"$patch\":{{\"id\":\"g\",\"toolCalls\":[{{\"id\":\"c{}\",\"result\":1}}]}}}}\n", i);
         }
         return text;
       }},
  };
  for (const auto& shape : shapes) {
    const double ratio = growth_ratio(
        1000, shape.make, [](const std::string& text) { (void)parse_gemini_chat("session-1.jsonl", text); });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("session lines, Gemini CLI chat of %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
  // What the lines mean stays: a removal, a move to the end and a patched result.
  const auto chat = must(parse_gemini_chat(
      "session-1.jsonl",
      gemini_messages(3) +
          "{\"id\":\"g\",\"type\":\"gemini\",\"toolCalls\":[{\"id\":\"c\"},{\"id\":\"c\"}]}\n"
          "{\"$patch\":{\"removeIds\":[\"m1\"],\"orderIds\":[\"m0\",\"m0\"]}}\n"
          "{\"$patch\":{\"id\":\"g\",\"toolCalls\":[{\"id\":\"c\",\"result\":7}]}}\n"));
  // The messages start as m0 m1 m2 g. Removing m1 leaves m0 m2 g, and moving m0 to the end gives
  // m2 g m0; naming m0 twice moves it once and does not copy it.
  std::string order;
  for (const Json& message : chat.document.as_object().at("messages").as_array())
    order += JsonView(message)["id"].text();
  EXPECT_EQ(order, "m2gm0");
  // Index 1 is g after the reordering. Its two calls share the id "c" and both take the result, so
  // a lookup by id must keep all the calls with that id, not just one.
  EXPECT_EQ(
      json(write_json(chat.document.as_object().at("messages").as_array()[1].as_object().at("toolCalls"))),
      json(R"([{"id":"c","result":7},{"id":"c","result":7}])"));
}

}  // namespace
}  // namespace quilvane::test
