/*
 * Imports coding tools' session logs end to end: logs written into a temporary home go in, and the
 * rows of proxy_request_logs and the returned counts are checked. ClaudeImport holds the home, the
 * open database and a write counter, and the fixtures for the other tools derive from it, so they
 * share run() and rows(). A typical test writes a log, runs the import and reads the rows back,
 * then changes the log or the tables and runs again to show that no call is billed twice. Because
 * run() imports for all tools at once, its counts are sums over whatever the test placed in the
 * home.
 */
#include <algorithm>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/time.h"
#include "platform/thread_files.h"
#include "sessions/session_usage_sync.h"
#include "settings/settings_store.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "store/usage_history.h"
#include "support/expect.h"
#include "support/odd_files.h"
#include "support/temp_home.h"
#include "tools/codex/usage_import.h"
#include "usage/request_log.h"

namespace quilvane::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The log lines and the hand-written proxy rows both use this name, so a row and a log entry that
// should match do not differ by model.
constexpr std::string_view kModel = "claude-sonnet-4-5-20250929";

/// One assistant line of a Claude Code log.
std::string assistant(std::string_view id, std::uint32_t output, bool final, std::string_view time,
                      std::string_view session = "s1") {
  // The doubled braces are fmt's escape for literal ones. Only the output count varies, so input
  // and cache make up 0.0051 dollars of a row's cost and the output adds 15 dollars a million: 20
  // tokens give 0.0054. A line that is not final has no stop_reason at all, which is how a
  // response still being streamed looks here.
  return fmt::format(
      R"({{"type":"assistant","sessionId":"{}","timestamp":"{}","message":{{"id":"{}","model":"{}",{}"usage":{{"input_tokens":1000,"output_tokens":{},"cache_read_input_tokens":2000,"cache_creation_input_tokens":400}}}}}})",
      session, time, id, kModel, final ? R"("stop_reason":"end_turn",)" : "", output);
}

// Base of the fixtures in these tests. It gives a test an empty home with a fresh database in it,
// so rows and cursors cannot carry over from one test to the next.
class ClaudeImport : public ::testing::Test {
 protected:
  ClaudeImport() : database_(must(Database::open(home_ / ".quilvane"))) {
    // The environment belongs to the whole process, so both variables are set anew for each test.
    // They must be set before run(), or the import would look for logs outside the temporary home;
    // the OpenCode tests put their database below the second one.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }

  /// Writes the log and gives it a modification time of its own, later with every write.
  Path write_log(const std::string& name, const std::string& text) {
    const Path path = home_.write(".claude/projects/-w/" + name, text);
    // UTIME_OMIT leaves the access time alone. A braced list is evaluated from left to right, so
    // the increment comes before the nanoseconds are computed: the first write gets 1700000001
    // seconds and 1000 nanoseconds, the second 1700000002 and 2000. Left to the clock, two quick
    // writes could share one time and the second could pass for an unchanged file.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++writes_, writes_ * 1000}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  // Errors come back inside the result instead of failing the test, so a test that expects a clean
  // import has to check them itself.
  SessionSyncResult run() { return sync_session_usage_all_tools(*database_); }

  /// Each row as "request_id output total_cost".
  std::vector<std::string> rows() {
    auto lock = database_->lock_flushed();
    // A row with an upstream_id is shown under that id and not its own request_id, and the sort
    // uses the shown id. The ElementsAre checks depend on this order, so expected rows must be
    // listed alphabetically by id.
    auto query =
        must(lock->prepare("SELECT COALESCE(upstream_id, request_id) AS id, output_tokens, total_cost_usd, "
                           "cache_read_tokens, cache_creation_tokens, session_id, "
                           "provider_id, data_source FROM proxy_request_logs ORDER BY id"));
    std::vector<std::string> out;
    // A row becomes eight fields with one space between them: id, output, cost, cache reads, cache
    // writes, session, provider and source, with "-" for a null session. The cost is read as text,
    // so it is compared digit by digit. Patterns such as "msg_b 5 " end in a space so that a count
    // of 50 does not match.
    while (must(query.step()))
      out.push_back(fmt::format("{} {} {} {} {} {} {} {}", must(query.text(0)), must(query.integer(1)),
                                must(query.text(2)), must(query.integer(3)), must(query.integer(4)),
                                must(query.optional_text(5)).value_or("-"), must(query.text(6)),
                                must(query.text(7))));
    return out;
  }

  // Declared before the database because members are constructed in this order and destroyed in
  // reverse: the folder has to exist when the database is opened in it and has to outlast the open
  // connection.
  TempHome home_;
  std::unique_ptr<Database> database_;
  // Shared with the writers of the derived fixtures, so a later write has a later modification
  // time whichever of them made it.
  int writes_ = 0;
};

TEST_F(ClaudeImport, ImportsEachResponseOnceWithItsCostsAndNothingTheSecondTime) {
  // A home without any tool's folder is a normal state: the counts are zero and no error is
  // reported.
  EXPECT_EQ(to_json(run()), json(R"({"imported":0,"skipped":0,"filesScanned":0,"suspectedDuplicates":0,
                                     "deferredFiles":0,"errors":[]})"));
  // Three lines tell of msg_a as it grows from 10 to 50 output tokens, and they must end up as one
  // row with the final count. The last line has a number for an id; it adds no row, no skip and no
  // error.
  write_log("s1.jsonl", assistant("msg_a", 10, false, "2025-01-01T08:00:00+08:00") + "\n" +
                            assistant("msg_a", 50, false, "2025-01-01T08:00:01+08:00") + "\n" +
                            assistant("msg_a", 50, true, "2025-01-01T08:00:02+08:00") + "\n" +
                            assistant("msg_b", 20, true, "2025-01-01T08:00:03+08:00") + "\n" +
                            R"({"type":"assistant","message":{"id":7,"usage":{"output_tokens":5}}})"
                            "\n");
  home_.write(".claude/projects/-w/s1/subagents/agent-1.jsonl",
              assistant("msg_b", 20, true, "2025-01-01T00:00:03Z") + "\n");

  // Two files hold two distinct responses. The copy of msg_b is recognised by its message id
  // although it lies in another file and writes the same moment with another offset.
  const SessionSyncResult first = run();
  EXPECT_EQ(first.imported, 2u);
  EXPECT_EQ(first.skipped, 1u);  // The sub-agent's copy of msg_b.
  EXPECT_EQ(first.files_scanned, 2u);
  EXPECT_THAT(first.errors, IsEmpty());
  // 1,000 input at $3, 50 output at $15, 2,000 cache reads at $0.30 and 400 cache writes at $3.75 a million.
  EXPECT_THAT(rows(), ElementsAre("session:msg_a 50 0.00585 2000 400 s1 _session session_log",
                                  "session:msg_b 20 0.0054 2000 400 s1 _session session_log"));
  {
    auto lock = database_->lock_flushed();
    // The final write's time, its offset taken off: 08:00:02 at +08:00 is midnight and two seconds UTC.
    EXPECT_EQ(must(lock->query_integer(
                  "SELECT created_at FROM proxy_request_logs WHERE request_id = 'session:msg_a'")),
              1735689602);
  }

  // files_scanned counts the files found, so it stays at 2 for unchanged logs. Their entries are
  // not gone through again, which is why skipped is 0 here and not 3.
  const SessionSyncResult second = run();
  EXPECT_EQ(second.imported, 0u);
  EXPECT_EQ(second.skipped, 0u);
  EXPECT_EQ(second.files_scanned, 2u);
}

TEST_F(ClaudeImport, AResumedSessionAddsOnlyItsNewTurnsAfterTheOldRowsWereRolledUp) {
  // Forty days old, so it falls outside the 30 days that the rollup below keeps, and its row is
  // removed from the table.
  const std::int64_t old = now_unix_seconds() - 40 * 86400;
  const std::string old_time = format_rfc3339(from_unix_seconds(old));
  const std::string old_turn = assistant("msg_old", 30, true, old_time);
  write_log("s1.jsonl", old_turn + "\n");
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(must(rollup_and_prune(*database_, 30)), 1u);
  EXPECT_THAT(rows(), IsEmpty());

  // Resuming writes a new log that replays the old turn before the new one.
  write_log("s2.jsonl", old_turn + "\n" + assistant("msg_new", 40, true, format_rfc3339(now()), "s2") + "\n");
  // The skipped entry is the replayed msg_old. Its row is gone by now, so it has to be recognised
  // by something other than proxy_request_logs; if not, a resumed session would bill its old turns
  // again.
  const SessionSyncResult resumed = run();
  EXPECT_EQ(resumed.imported, 1u);
  EXPECT_EQ(resumed.skipped, 1u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("session:msg_new 40")));
}

TEST_F(ClaudeImport, AHalfWrittenLineIsBilledOnceCompleteAndAStreamedCountGrows) {
  const std::string done = assistant("msg_a", 20, true, "2025-01-01T00:00:00Z");
  const std::string streaming = assistant("msg_b", 5, false, "2025-01-01T00:00:01Z");
  const std::string final_b = assistant("msg_b", 90, true, "2025-01-01T00:00:02Z");
  // The third line stops after 40 characters and has no newline, as when the tool is caught in the
  // middle of writing. The two whole lines are imported at once, msg_b with its provisional 5
  // tokens, and the file is counted as deferred.
  write_log("s1.jsonl", done + "\n" + streaming + "\n" + final_b.substr(0, 40));
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.deferred_files, 1u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("session:msg_a 20"), HasSubstr("session:msg_b 5 ")));

  // The line is complete now: msg_b's row takes its final counts and costs, and nothing is added.
  write_log("s1.jsonl", done + "\n" + streaming + "\n" + final_b + "\n");
  result = run();
  // An existing row that takes new counts is reported as imported, not as skipped. Its cost is
  // worked out anew: 0.0051 for input and cache plus 90 output tokens at 15 dollars a million,
  // 0.00135, makes 0.00645.
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.deferred_files, 0u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("session:msg_a 20"),
                                  "session:msg_b 90 0.00645 2000 400 s1 _session session_log"));
  EXPECT_EQ(run().imported, 0u);
}

TEST_F(ClaudeImport, AFailedInsertKeepsTheCursorAndTheNextRunImportsTheEntry) {
  {
    // The trigger makes SQLite refuse one particular row. RAISE(ABORT) undoes just the failing
    // statement and leaves a surrounding transaction open, so the insert of msg_a can still
    // succeed next to it.
    auto lock = database_->lock();
    must(lock->execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON proxy_request_logs WHEN NEW.request_id = 'session:msg_b' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  }
  const Path log = write_log("s1.jsonl", assistant("msg_a", 20, true, "2025-01-01T00:00:00Z") + "\n" +
                                             assistant("msg_b", 30, true, "2025-01-01T00:00:01Z") + "\n");
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 1u);
  ASSERT_EQ(result.errors.size(), 1u);
  // The message has to name the log, the entry and the database's own reason, so that a failure
  // can be traced to a single call.
  EXPECT_THAT(result.errors[0],
              AllOf(HasSubstr(log.string()), HasSubstr("session:msg_b"), HasSubstr("disk is full")));
  {
    auto lock = database_->lock();
    // With one entry refused, no cursor may be stored for the file. If there were one, the
    // unchanged log would be passed over on the next run and msg_b would be lost for good.
    EXPECT_EQ(must(lock->query_integer("SELECT COUNT(*) FROM session_log_sync")), 0);
    must(lock->execute_batch("DROP TRIGGER refuse;"));
  }
  result = run();
  // Without a cursor the log is read from its start: msg_a is found in the table and skipped, and
  // msg_b now goes in.
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("session:msg_a"), HasSubstr("session:msg_b")));
}

TEST_F(ClaudeImport, ARewrittenLogIsReportedAndNotReplayed) {
  const std::string a = assistant("msg_a", 20, true, "2025-01-01T00:00:00Z");
  write_log("s1.jsonl", a + "\n");
  EXPECT_EQ(run().imported, 1u);
  std::string changed = a;
  // Character 10 lies inside the value "assistant", so the line keeps its length and only its
  // content gives the change away. The import then takes nothing from the file, not even the new
  // msg_c appended after it.
  changed[10] = 'X';
  write_log("s1.jsonl", changed + "\n" + assistant("msg_c", 5, true, "2025-01-01T00:00:09Z") + "\n");
  const SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 0u);
  EXPECT_THAT(result.errors, ElementsAre(HasSubstr("检测到文件被外部重写")));
  // Six bytes are fewer than what was already read. A shorter file gets a message of its own,
  // different from the one for changed content.
  write_log("s1.jsonl", "short\n");
  EXPECT_THAT(run().errors, ElementsAre(HasSubstr("检测到文件被外部截断")));
}

TEST_F(ClaudeImport, AProxyRowOfTheSameCallIsNotCountedAgain) {
  {
    // The proxy's row stands at ten past midnight UTC under the app type claude-desktop, with the
    // same model and token counts as both log entries below. Time alone decides which of the two
    // it stands for.
    auto lock = database_->lock();
    must(
        lock->execute("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, "
                      "input_tokens, output_tokens, "
                      "cache_read_tokens, cache_creation_tokens, latency_ms, status_code, created_at, "
                      "data_source) VALUES ('msg_proxy', "
                      "'p', 'claude-desktop', ?1, 1000, 20, 2000, 400, 0, 200, 1735689600 + 600, 'proxy')",
                      kModel));
  }
  // msg_a lies exactly 600 seconds before the proxy row and still counts as the same call; msg_b
  // lies 601 seconds after it and is a call of its own. The window is therefore ten minutes to
  // either side, its edge included.
  write_log("s1.jsonl", assistant("msg_a", 20, true, "2025-01-01T00:00:00Z") + "\n" +
                            assistant("msg_b", 20, true, "2025-01-01T00:20:01Z") + "\n");
  const SessionSyncResult result = run();
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_EQ(result.imported, 1u);  // 601 seconds from the proxy row.
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("msg_proxy"), HasSubstr("session:msg_b")));
}

// A call the proxy recorded is that call, however it ended: Claude Code logs a failed turn with the counts
// its start gave, and the proxy's failure row of it, found by the message id or by the same counts, keeps
// it from being imported as a second, successful call. The statistics read it the same way.
TEST_F(ClaudeImport, ACallTheProxyRecordedAsFailedIsNotImportedAgain) {
  // Taken once and used for the second proxy row and for both log lines, so a slow run cannot move
  // them apart.
  const std::int64_t now = now_unix_seconds();
  {
    // This record carries the response id msg_a, so the log entry can be matched by id. The
    // UsageLog is destroyed at the end of the block, before the import reads the table.
    UsageLog log(*database_, [] { return true; });
    UsageRecord failed;
    failed.provider_id = "p";
    failed.app = AppType::Claude;
    failed.model = failed.request_model = failed.upstream_model = std::string(kModel);
    failed.usage.response_id = "msg_a";
    // The order is input, output, cache reads and cache writes, the same numbers that assistant()
    // writes for one output token.
    failed.usage.tokens = {1000, 1, 2000, 400};
    failed.status = 502;
    failed.error = "上游流中断: reset";
    log.submit(std::move(failed));
  }
  {
    auto lock = database_->lock();
    // This row has no message id to compare, just a request_id unrelated to the log. msg_b can be
    // matched to it by model, counts and time alone, and its status of 499 must not stand in the
    // way.
    must(lock->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
        "output_tokens, "
        "cache_read_tokens, cache_creation_tokens, latency_ms, status_code, error_message, created_at, "
        "data_source) VALUES ('a-uuid', 'p', 'claude', ?1, 1000, 1, 2000, 400, 0, 499, '客户端断开连接', ?2, "
        "'proxy')",
        kModel, now));
  }
  const std::string time = format_rfc3339(from_unix_seconds(now));
  write_log("s1.jsonl",
            assistant("msg_a", 1, false, time) + "\n" + assistant("msg_b", 1, false, time) + "\n");
  const SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 0u);
  EXPECT_EQ(result.skipped, 2u);
  // Nothing was imported, so the row shown as session:msg_a is the proxy's own failure row, listed
  // under its upstream_id.
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("a-uuid"), HasSubstr("session:msg_a 1 ")));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// The input count includes the cached tokens and the thoughts are counted apart from the output.
// For 200,000 output tokens the row holds 250,000, and 700,000 input tokens are billed as fresh.
std::string gemini_message(std::string_view id, std::uint32_t output, std::string_view time) {
  return fmt::format(
      R"({{"id":"{}","type":"gemini","model":"gemini-2.5-pro","timestamp":"{}","tokens":{{"input":1000000,"output":{},"cached":300000,"thoughts":50000}}}})",
      id, time, output);
}

// Wraps the messages in one whole JSON document, behind a user message that has no counts. The
// list must not be empty: a comma always follows the user message, and without an element after it
// the text would not be valid JSON.
std::string gemini_chat(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& message : messages) joined += (joined.empty() ? "" : ",") + message;
  return R"({"sessionId":"g1","messages":[{"type":"user","content":"hi"},)" + joined + "]}";
}

class GeminiImport : public ClaudeImport {
 protected:
  // The path is fixed, so a second call replaces the earlier document, just as the tool rewrites
  // its chat as a whole.
  Path write_chat(const std::string& text) {
    const Path path = home_.write(".gemini/tmp/p/chats/session-1.json", text);
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++writes_, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
};

TEST_F(GeminiImport, ImportsModelMessagesAndTakesTheCountsOfARewrittenDocument) {
  home_.write(".gemini/tmp/p/chats/notes.jsonl", "{}");
  write_chat(gemini_chat({gemini_message("m1", 200000, "2025-01-01T00:00:00Z")}));
  // notes.jsonl lies in the same folder but is not named like a session, and files_scanned stays
  // at 1.
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.files_scanned, 1u);
  // Billed on the 700,000 fresh input tokens; the thoughts count as output.
  EXPECT_THAT(rows(),
              ElementsAre("gemini_session:g1:m1 250000 3.4125 300000 0 g1 _gemini_session gemini_session"));
  EXPECT_EQ(run().imported, 0u);

  // Gemini CLI rewrote the document: m1's counts grew and m2 came.
  write_chat(gemini_chat({gemini_message("m1", 400000, "2025-01-01T00:00:00Z"),
                          gemini_message("m2", 100000, "2025-01-01T00:01:00Z")}));
  result = run();
  // One new message and one changed one both count as imported. The 200,000 further output tokens
  // of m1 add 2 dollars to its 3.4125, and its input part stays as it was.
  EXPECT_EQ(result.imported, 2u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("gemini_session:g1:m1 450000 5.4125"),
                                  HasSubstr("gemini_session:g1:m2 150000")));
  {
    auto lock = database_->lock();
    // For a chat the cursor's offset counts model messages. The document holds three messages, but
    // the user's is left out, so the value is 2.
    EXPECT_EQ(must(lock->query_integer("SELECT last_line_offset FROM session_log_sync")), 2);
  }

  // A document cut off mid-write is one error, and the cursor waits for the whole one.
  const Path chat = write_chat(gemini_chat({gemini_message("m3", 1, "2025-01-01T00:02:00Z")}).substr(0, 30));
  result = run();
  EXPECT_THAT(result.errors,
              ElementsAre(AllOf(HasSubstr("Gemini 会话文件解析失败"), HasSubstr(chat.string()))));
  write_chat(gemini_chat({gemini_message("m1", 400000, "2025-01-01T00:00:00Z"),
                          gemini_message("m2", 100000, "2025-01-01T00:01:00Z"),
                          gemini_message("m3", 1, "2025-01-01T00:02:00Z")}));
  result = run();
  // The whole document is read again: m1 and m2 have the counts their rows already hold and are
  // skipped, and m3 is new.
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 2u);
}

TEST_F(GeminiImport, ImportsAJsonLinesChatOnceWithItsRewoundCallsAndWaitsForAHalfWrittenLine) {
  const std::string path = ".gemini/tmp/p/chats/session-2025-01-01T00-00-g2.jsonl";
  // Writes to the same path each time and sets the time by the shared counter, so that the
  // completed file differs from the cut one in its time as well as in its length.
  const auto write_lines = [&](const std::string& text) {
    const Path written = home_.write(path, text);
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++writes_, 0}};
    utimensat(AT_FDCWD, written.c_str(), times, 0);
  };
  // Gemini CLI writes a model turn before its counts are known and again after; a rewound turn was a call
  // all the same.
  const std::string head =
      R"({"sessionId":"g2","projectHash":"h","startTime":"2025-01-01T00:00:00Z","kind":"main"}
{"id":"u1","type":"user","content":[{"text":"hi"}]}
{"id":"m1","type":"gemini","model":"gemini-2.5-pro","content":""}
{"$set":{"lastUpdated":"2025-01-01T00:00:01Z"}}
)" + gemini_message("m1", 200000, "2025-01-01T00:00:00Z") +
      "\n" + gemini_message("m2", 100000, "2025-01-01T00:01:00Z") + "\n" + R"({"$rewindTo":"m2"})" + "\n";
  const std::string last = gemini_message("m3", 1, "2025-01-01T00:02:00Z");
  // The head holds seven whole lines: the header, a user turn, m1 without counts, a $set, m1 with
  // counts, m2 and a rewind to m2. Two calls come out of them. The cut line for m3 makes the file
  // deferred and is not an error.
  write_lines(head + last.substr(0, 40));
  SessionSyncResult result = run();
  EXPECT_EQ(to_json(result), json(R"({"imported":2,"skipped":0,"filesScanned":1,"suspectedDuplicates":0,
                                     "deferredFiles":1,"errors":[]})"));
  EXPECT_THAT(rows(),
              ElementsAre("gemini_session:g2:m1 250000 3.4125 300000 0 g2 _gemini_session gemini_session",
                          HasSubstr("gemini_session:g2:m2 150000")));
  // The half-written line keeps the file waiting: read again, its turns already counted.
  result = run();
  EXPECT_EQ(result.imported, 0u);
  EXPECT_EQ(result.skipped, 2u);

  write_lines(head + last + "\n");
  result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 2u);
  EXPECT_EQ(result.deferred_files, 0u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("g2:m1"), HasSubstr("g2:m2"), HasSubstr("g2:m3 50001")));
  {
    auto lock = database_->lock();
    // Three model turns and not eight lines: the header, the user turn, the $set, the rewind and
    // the first m1 line without counts are left out of the offset.
    EXPECT_EQ(must(lock->query_integer("SELECT last_line_offset FROM session_log_sync")), 3);
  }
  // The file is settled now, so its turns are not even counted as skipped, unlike in the run where
  // it was still waiting.
  EXPECT_EQ(run().skipped, 0u);
}

// A sub-agent's chat lies in a folder named after its parent's session; its calls count like the parent's,
// those a patch later took out of the chat too. Each file's rows go in together.
TEST_F(GeminiImport, ReadsSubAgentChatsAndWritesEachFileInOneTransaction) {
  std::vector<std::string> messages;
  for (int i = 0; i < 30; ++i)
    messages.push_back(gemini_message(fmt::format("m{}", i), 1000 + i, "2025-01-01T00:00:00Z"));
  write_chat(gemini_chat(messages));
  home_.write(
      ".gemini/tmp/p/chats/g1/agent-7.jsonl",
      R"({"sessionId":"agent-7","projectHash":"h","startTime":"2025-01-01T00:00:00Z","kind":"subagent"}
)" + gemini_message("s1", 7, "2025-01-01T00:00:05Z") +
          R"(
{"$patch":{"updates":[{"id":"s1","content":"done"}],"removeIds":["s1"]}}
)");
  const std::uint64_t before = database_->generation();
  const SessionSyncResult result = run();
  // Thirty messages of the parent and one of the sub-agent. The $patch line removes s1 from the
  // chat, but its call was made, and its row holds 7 output tokens plus 50,000 thoughts.
  EXPECT_EQ(result.imported, 31u);
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_EQ(result.files_scanned, 2u);
  EXPECT_THAT(rows(), Contains(HasSubstr("gemini_session:agent-7:s1 50007")));
  // Thirty-one rows from two files may move the generation by two at most, one step for each file.
  // A commit for every row would show up here.
  EXPECT_LE(database_->generation() - before, 2u);
  EXPECT_EQ(run().imported, 0u);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// The ids differ in their last digit alone, so the parent's rows sort before the child's. They
// also end the rollout's file name and form part of the row ids.
constexpr std::string_view kParent = "0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kChild = "0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5c";

// The forked_from_id key is written only when a parent is given; without one the line describes a
// thread that started by itself.
std::string codex_meta(std::string_view id, std::string_view time, std::string_view parent = "") {
  return fmt::format(R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}"{}}}}})", time, id,
                     parent.empty() ? "" : fmt::format(R"(,"forked_from_id":"{}")", parent));
}

// The first two counts are the thread's running totals, the last three belong to this one request.
// The cached tokens are part of the input, so 1,000,000 input with 200,000 cached means 800,000
// fresh.
std::string codex_tokens(std::string_view time, int total_in, int total_out, int in, int cached, int out) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}}}})",
      time, total_in, total_out, in, cached, out);
}

// The name has a provider prefix and a date, yet the rows below come out at the prices of gpt-5.
// The price lookup has to see through both.
const std::string kModelLine =
    R"({"timestamp":"2025-01-01T00:00:00Z","type":"turn_context","payload":{"model":"openai/gpt-5-2025-08-07"}})";

class CodexImport : public ClaudeImport {
 protected:
  Path write_rollout(std::string_view id, const std::vector<std::string>& lines,
                     bool end_with_newline = true) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // Dropping the last newline leaves the final line open, the way a file looks while the tool is
    // still appending to it.
    if (!end_with_newline && !text.empty()) text.pop_back();
    const Path path =
        home_.write(fmt::format(".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-{}.jsonl", id), text);
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++writes_, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
  // The Codex import keeps state outside the database, so a new database alone does not clear it.
  // The tests reuse the same thread ids, and what one of them read must not answer for the next.
  void SetUp() override { reset_codex_sync_state(); }
};

TEST_F(CodexImport, BillsEachRequestOnceAndAHalfWrittenLineWhenWhole) {
  const std::vector<std::string> lines = {
      codex_meta(kParent, "2025-01-01T00:00:00Z"), kModelLine,
      codex_tokens("2025-01-01T00:00:01Z", 1000000, 100000, 1000000, 200000, 100000),
      // The same event again: not billed.
      codex_tokens("2025-01-01T00:00:02Z", 1000000, 100000, 1000000, 200000, 100000),
      codex_tokens("2025-01-01T00:00:03Z", 1500000, 150000, 500000, 0, 50000)};
  write_rollout(kParent, lines);
  SessionSyncResult result = run();
  // Five lines hold three token events, but the second repeats the running totals of the first and
  // is not billed although its time is later. It takes no number either: the next event is ":2",
  // with 500,000 input and 50,000 output for 0.625 plus 0.5 dollars.
  EXPECT_EQ(result.imported, 2u);
  // 800,000 fresh input at $1.25, 200,000 cached at $0.125 and 100,000 output at $10 a million.
  EXPECT_THAT(
      rows(),
      ElementsAre(
          fmt::format("codex_session:thread-v1:{}:1 100000 2.025 200000 0 {} _codex_session codex_session",
                      kParent, kParent),
          HasSubstr(":2 50000 1.125 0 0")));
  EXPECT_EQ(run().imported, 0u);

  // A line cut off mid-write is not counted; once whole, it is billed, once.
  std::vector<std::string> grown = lines;
  const std::string next = codex_tokens("2025-01-01T00:00:04Z", 1600000, 160000, 100000, 0, 10000);
  // Fifty characters end inside the payload. Nothing may be imported from this state, and the
  // cursor must not pass the line, or the finished event would be missed below.
  grown.push_back(next.substr(0, 50));
  write_rollout(kParent, grown, false);
  EXPECT_EQ(run().imported, 0u);
  grown.back() = next;
  write_rollout(kParent, grown);
  result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr(":1 "), HasSubstr(":2 "), HasSubstr(":3 10000 ")));
}

TEST_F(CodexImport, AForkWaitsForItsParentAndBillsOnlyItsOwnEvents) {
  const std::string first = codex_tokens("2025-01-01T00:00:01Z", 1000, 10, 1000, 0, 10);
  const std::string second = codex_tokens("2025-01-01T00:00:02Z", 2000, 20, 1000, 0, 10);
  // The child starts five seconds past midnight and replays two events from before that, then adds
  // its own: its total of 99 output tokens is the parent's 20 plus 79.
  write_rollout(kChild, {codex_meta(kChild, "2025-01-01T00:00:05Z", kParent), kModelLine, first, second,
                         codex_tokens("2025-01-01T00:00:06Z", 3000, 99, 1000, 0, 79)});
  SessionSyncResult result = run();
  // While the parent is missing, the replayed events cannot be told from the child's own, so none
  // of the three is imported. The child's own event waits too, and the file is deferred again on
  // the next run.
  EXPECT_EQ(result.imported, 0u);
  EXPECT_EQ(result.deferred_files, 1u);
  EXPECT_EQ(run().deferred_files, 1u);

  // The parent appears, written up to past the fork: the child's replay of it is not billed again.
  write_rollout(kParent, {codex_meta(kParent, "2025-01-01T00:00:00Z"), kModelLine, first, second,
                          R"({"timestamp":"2025-01-01T00:00:07Z","type":"turn_context","payload":{}})"});
  result = run();
  EXPECT_EQ(result.deferred_files, 0u);
  // Two events come from the parent and one from the child; the two skipped ones are the child's
  // replays.
  EXPECT_EQ(result.imported, 3u);
  EXPECT_EQ(result.skipped, 2u);
  // The child's own event keeps its place in the thread's count of billed events.
  EXPECT_THAT(rows(), ElementsAre(HasSubstr(fmt::format("{}:1 10 ", kParent)),
                                  HasSubstr(fmt::format("{}:2 10 ", kParent)),
                                  HasSubstr(fmt::format("{}:3 79 ", kChild))));
  EXPECT_EQ(result.suspected_duplicates, 1u);

  // The rebuild backs the database up and brings back the same rows.
  const std::vector<std::string> before = rows();
  // Whole rows are compared, so the rebuild has to bring back the same ids, numbering and costs
  // and not just the same count. It reads the rollouts again, which must still be there.
  result = must(rebuild_codex_usage(*database_));
  EXPECT_EQ(result.imported, 3u);
  EXPECT_EQ(rows(), before);
  // is_empty throws when the folder does not exist, so this line also fails the test if no backup
  // folder was made.
  EXPECT_FALSE(std::filesystem::is_empty(home_ / ".quilvane/backups"));
}

TEST_F(CodexImport, AParentIsReadOnceWhileItStaysAndAnUnchangedChildKeepsItsCount) {
  const std::string first = codex_tokens("2025-01-01T00:00:01Z", 1000, 10, 1000, 0, 10);
  const std::string second = codex_tokens("2025-01-01T00:00:02Z", 2000, 20, 1000, 0, 10);
  const std::vector<std::string> parent_lines = {
      codex_meta(kParent, "2025-01-01T00:00:00Z"), kModelLine, first, second,
      R"({"timestamp":"2025-01-01T00:00:07Z","type":"turn_context","payload":{}})"};
  const Path parent = write_rollout(kParent, parent_lines);
  // Makes children of the same parent that differ in their id and in the output of their own
  // event. The two replayed events are the same strings as the parent's, so they match it exactly.
  const auto child = [&](std::string_view id, int output) {
    write_rollout(id, {codex_meta(id, "2025-01-01T00:00:05Z", kParent), kModelLine, first, second,
                       codex_tokens("2025-01-01T00:00:06Z", 3000, 20 + output, 1000, 0, output)});
  };
  child(kChild, 79);
  EXPECT_EQ(run().imported, 3u);

  // The parent's second event changes in place, keeping its size and time: what was read of it holds, and
  // a new child of the same parent is measured against that.
  struct stat before{};
  ASSERT_EQ(stat(parent.c_str(), &before), 0);
  std::string changed;
  for (const std::string& line : parent_lines) changed += line + "\n";
  // The first "2000" in the text is the input total of the second event. Putting "2001" there
  // keeps the length, so the file's size does not give the change away.
  changed.replace(changed.find("2000"), 4, "2001");
  const auto put = [&](const Path& path) {
    // The stream is a temporary and is closed at the end of this statement, so its text is on file
    // before the old time is put back; a later flush would set a new time. Opening an existing
    // path this way changes the file in place and does not make another one.
    std::ofstream(path, std::ios::binary) << changed;
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  put(parent);
  constexpr std::string_view kSecondChild = "0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5d";
  child(kSecondChild, 55);
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 1u);
  // Both replays were recognised, so the parent's total was still taken as 2000. Measured against
  // the changed text, the second event would no longer match.
  EXPECT_EQ(result.skipped, 2u);

  // Another file in the parent's place is read afresh, but a child that did not change keeps its count
  // without reading it: its cursor gone, its rows are found again and none is added.
  put(home_ / "parent.tmp");
  // The rename puts a different file under the old path with the same size and time, so neither of
  // those two can show that the parent was exchanged.
  std::filesystem::rename(home_ / "parent.tmp", parent);
  must(database_->lock()->execute("DELETE FROM session_log_sync WHERE file_path LIKE ?1",
                                  fmt::format("%{}.jsonl", kSecondChild)));
  result = run();
  EXPECT_EQ(result.imported, 0u);
  // All three come from the second child: its two replays and its own event, whose row is already
  // there. The four rows are two of the parent and one of each child.
  EXPECT_EQ(result.skipped, 3u);
  EXPECT_EQ(rows().size(), 4u);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// The last argument goes into the modelUsage object as it stands, so it has to be a list of JSON
// members, one for each model.
std::string grok_turn(std::string_view prompt, std::int64_t time, std::string_view model_usage) {
  return fmt::format(
      R"({{"method":"_x.ai/session/update","timestamp":{},"params":{{"update":{{"sessionUpdate":"turn_completed","prompt_id":"{}","usage":{{"modelUsage":{{{}}}}}}}}}}})",
      time, prompt, model_usage);
}

class GrokImport : public ClaudeImport {};

TEST_F(GrokImport, ImportsEachModelOfAFinishedTurnWithTheReportedCostAndWaitsForTheNewest) {
  const std::int64_t hour_ago = now_unix_seconds() - 3600;
  {
    // p2 reports 9 input and 9 output tokens. "proxied" came 30 seconds before it with 4 and 7 and
    // "proxied-2" at its very second with 5 and 2, which add up to just that. "proxied-3" came 930
    // seconds before it, outside the ten minutes, and would spoil the sum if it were taken in.
    auto lock = database_->lock();
    must(lock->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
        "output_tokens, latency_ms, status_code, created_at) "
        "VALUES ('proxied', 'p', 'grokbuild', 'x', 4, 7, 0, 200, ?1), "
        "('proxied-2', 'p', 'grokbuild', 'x', 5, 2, 0, 200, ?1 + 30), "
        "('proxied-3', 'p', 'grokbuild', 'x', 1, 1, 0, 200, ?1 - 900)",
        hour_ago - 7230));
  }
  // p1 gives its time in milliseconds and p2 in seconds, and both must be understood. The
  // 12,345,000,000 ticks become 1.2345 dollars, so a dollar is ten billion ticks; alpha-model
  // reports no cost and its row shows 0. The third turn is stamped with the current time and
  // yields no row in either run.
  const std::string turns =
      grok_turn(
          "p1", hour_ago * 1000,
          R"("zeta-model":{"inputTokens":100,"outputTokens":10,"costUsdTicks":12345000000,"apiDurationMs":812},"alpha-model":{"inputTokens":5,"outputTokens":1})") +
      "\n" + grok_turn("p2", hour_ago - 7200, R"("x":{"inputTokens":9,"outputTokens":9})") + "\n" +
      grok_turn("", now_unix_seconds(), R"("x":{"inputTokens":1,"outputTokens":1})") + "\n";
  home_.write(".grok/sessions/abc/updates.jsonl", turns);
  std::filesystem::create_directories(home_ / ".grok/sessions/link");
  // The link leads to the same log from another session folder. It must not be scanned, or its
  // turns would be counted once more under the session "link".
  std::filesystem::create_symlink(home_ / ".grok/sessions/abc/updates.jsonl",
                                  home_ / ".grok/sessions/link/updates.jsonl");

  const SessionSyncResult result = run();
  EXPECT_EQ(result.files_scanned, 1u);
  EXPECT_EQ(result.imported, 2u);
  // The turn whose two calls the proxy logged since the ten minutes before it (the call before is not its).
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_EQ(result.deferred_files, 1u);
  EXPECT_THAT(rows(),
              ElementsAre("grok_session:abc:p1:alpha-model 1 0 0 0 abc _grok_session grok_session",
                          "grok_session:abc:p1:zeta-model 10 1.2345 0 0 abc _grok_session grok_session",
                          HasSubstr("proxied"), HasSubstr("proxied"), HasSubstr("proxied")));
  {
    // Grok Build's input counts include the cached tokens, and its own duration is the row's latency.
    auto lock = database_->lock();
    // No cursor is stored while the file is deferred, so the next run reads it whole and reports
    // its stored turns as skipped.
    EXPECT_EQ(must(lock->query_integer("SELECT COUNT(*) FROM session_log_sync")), 0);
    EXPECT_EQ(must(lock->query_integer("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = "
                                       "'grok_session' AND input_token_semantics = 1")),
              2);
    EXPECT_EQ(must(lock->query_integer(
                  "SELECT latency_ms FROM proxy_request_logs WHERE request_id LIKE '%zeta-model'")),
              812);
  }
  // Read again, the stored turns are the same rows and count as skipped.
  const SessionSyncResult again = run();
  EXPECT_EQ(again.imported, 0u);
  // The two models of p1, now found as stored rows, and p2, which again matches the proxy's calls.
  EXPECT_EQ(again.skipped, 3u);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

class OpenCodeImport : public ClaudeImport {
 protected:
  // Environment variables outlive the fixture, so without this a test that runs later in the
  // process would be sent to the database named here.
  void TearDown() override { unsetenv("OPENCODE_DB"); }
};

// OpenCode reaches the proxy by the routes of the other tools: a call the proxy recorded under any of them,
// failed or not, is the same call, whether its row came before the import or after it.
TEST_F(OpenCodeImport, ACallThroughTheProxyIsCountedOnce) {
  std::filesystem::create_directories(home_ / "data/opencode");
  auto tool = must(sql::Connection::open(home_ / "data/opencode/opencode.db"));
  must(tool.execute_batch(
      "CREATE TABLE session (id TEXT, time_updated INTEGER);"
      "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT, time_created INTEGER, time_updated "
      "INTEGER);"
      "INSERT INTO session VALUES ('ses_1', 1);"
      R"(INSERT INTO message VALUES ('m1', 'ses_1', '{"role":"assistant","modelID":"gpt-5","tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":1,"write":0}},"time":{"created":1735689600000,"completed":1}}', 1, 1);)"
      R"(INSERT INTO message VALUES ('m2', 'ses_1', '{"role":"assistant","modelID":"gpt-5","tokens":{"input":20,"output":3,"cache":{"read":0,"write":0}},"time":{"created":1735689700000,"completed":1}}', 2, 2);)"));
  const auto proxy_row = [&](std::string_view id, std::string_view app, int status, int input, int output,
                             int read, std::int64_t created) {
    auto lock = database_->lock();
    must(lock->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
        "output_tokens, cache_read_tokens, cache_creation_tokens, latency_ms, status_code, created_at, "
        "data_source) VALUES (?1, 'p', ?2, 'gpt-5', ?4, ?5, ?6, 0, 0, ?3, ?7, 'proxy')",
        id, app, status, input, output, read, created));
  };
  // m1 has 5 output and 2 reasoning tokens, which the import counts together as 7, and it was
  // created 30 seconds before this row. Counts and time agree, so the route's app type "codex"
  // does not make it another call.
  proxy_row("via-codex", "codex", 200, 10, 7, 1, 1735689600 + 30);
  const SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr("opencode_session:ses_1:m2"), HasSubstr("via-codex")));
  // The proxy's failure row of the second call is written after it was imported.
  proxy_row("via-claude", "claude", 502, 20, 3, 0, 1735689700 + 5);
  auto lock = database_->lock();
  // The table holds three rows and the condition leaves out one, the imported m2, because the
  // failed proxy row has the same counts and lies five seconds from it. The proxy's rows are the
  // ones that stay.
  EXPECT_EQ(must(lock->query_integer(fmt::format("SELECT COUNT(*) FROM proxy_request_logs l WHERE {}",
                                                 session_dedup_condition_sql()))),
            2);
}

// OpenCode counts its input without the cached tokens; the proxy's row counts it as the route's format does,
// with them on the Responses, Chat and Gemini routes. Either way it is the same call, for the import and for
// the statistics.
TEST_F(OpenCodeImport, ACallThroughTheProxyIsCountedOnceWhateverItsRouteCountsAsInput) {
  std::filesystem::create_directories(home_ / "data/opencode");
  auto tool = must(sql::Connection::open(home_ / "data/opencode/opencode.db"));
  // The record submitted below is given no time, so the message is stamped with the current one to
  // keep the two within the matching window.
  const std::int64_t now_ms = now_unix_seconds() * 1000;
  must(tool.execute_batch(fmt::format(
      "CREATE TABLE session (id TEXT, time_updated INTEGER);"
      "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT, time_created INTEGER, time_updated "
      "INTEGER);"
      "INSERT INTO session VALUES ('ses_1', 1);"
      R"(INSERT INTO message VALUES ('m1', 'ses_1', '{{"role":"assistant","modelID":"gpt-5","tokens":{{"input":300,"output":40,"cache":{{"read":900,"write":0}}}},"time":{{"created":{},"completed":1}}}}', 1, 1);)",
      now_ms)));
  for (const AppType app : {AppType::Claude, AppType::Codex, AppType::Gemini}) {
    SCOPED_TRACE(app_id(app));
    {
      auto lock = database_->lock();
      // Clears the rows, the remembered calls and the cursor. With any of them left from the
      // previous app, the message could be passed over for a reason other than the proxy's row.
      must(lock->execute_batch(
          "DELETE FROM proxy_request_logs; DELETE FROM session_usage_dedup; DELETE FROM session_log_sync;"));
    }
    {
      UsageLog log(*database_, [] { return true; });
      UsageRecord record;
      record.provider_id = "p";
      record.app = app;
      record.model = record.request_model = record.upstream_model = "gpt-5";
      // The same call in two ways of counting: 300 fresh input tokens on the Claude route, and
      // 1,200 on the others, where the 900 cached tokens are included. The matching has to bring
      // both to the same 300.
      record.usage.tokens = {app == AppType::Claude ? 300u : 1200u, 40, 900, 0};
      record.status = 200;
      log.submit(std::move(record));
    }
    const SessionSyncResult result = run();
    EXPECT_EQ(result.imported, 0u);
    EXPECT_EQ(result.skipped, 1u);
    auto lock = database_->lock();
    EXPECT_EQ(must(lock->query_integer("SELECT COUNT(*) FROM proxy_request_logs")), 1);
    // A row imported before the proxy's was written is left out of the statistics.
    must(lock->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
        "output_tokens, cache_read_tokens, latency_ms, status_code, created_at, data_source) VALUES "
        "('opencode_session:ses_1:m1', '_opencode_session', 'opencode', 'gpt-5', 300, 40, 900, 0, 200, ?1, "
        "'opencode_session')",
        now_ms / 1000));
    // Of the proxy's row and the imported one just added by hand, the condition keeps one, so the
    // call enters the statistics once.
    EXPECT_EQ(must(lock->query_integer(fmt::format("SELECT COUNT(*) FROM proxy_request_logs l WHERE {}",
                                                   session_dedup_condition_sql()))),
              1);
  }
}

TEST_F(OpenCodeImport, ReadsTheDatabaseTheToolHoldsOpenAndSeesChangesStillInItsLog) {
  // Another extension than ".db", named relative to the data folder: its log is "custom.sqlite-wal".
  setenv("OPENCODE_DB", "custom.sqlite", 1);
  std::filesystem::create_directories(home_ / "data/opencode");
  auto tool = must(sql::Connection::open(home_ / "data/opencode/custom.sqlite"));
  // Without automatic checkpoints the changes stay in the "-wal" file as long as this connection
  // is open; closing the last connection would normally move them into the database. m1 states its
  // cost, and m2 has no completion time yet.
  must(tool.execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE session (id TEXT, time_updated INTEGER);"
      "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT, time_created INTEGER, time_updated "
      "INTEGER);"
      "INSERT INTO session VALUES ('ses_1', 1);"
      R"(INSERT INTO message VALUES ('m1', 'ses_1', '{"role":"assistant","modelID":"gpt-5","cost":0.25,"tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":1,"write":0}},"time":{"created":1735689600000,"completed":1}}', 1, 1);)"
      R"(INSERT INTO message VALUES ('m2', 'ses_1', '{"role":"assistant","modelID":"gpt-5","tokens":{"input":1000000,"output":0},"time":{"created":1735689601000}}', 2, 2);)"));
  SessionSyncResult result = run();
  // Just m1 is finished. Its row takes the stated cost of 0.25 instead of a computed one and
  // counts 5 output and 2 reasoning tokens as 7.
  EXPECT_EQ(result.imported, 1u);
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_THAT(rows(),
              ElementsAre("opencode_session:ses_1:m1 7 0.25 1 0 ses_1 _opencode_session opencode_session"));
  EXPECT_EQ(run().imported, 0u);

  // The answer that was still being written is complete now; the change is only in the log.
  must(tool.execute_batch(
      R"(UPDATE message SET data = '{"role":"assistant","modelID":"gpt-5","tokens":{"input":1000000,"output":0},"time":{"created":1735689601000,"completed":2}}', time_updated = 3 WHERE id = 'm2';)"));
  // The update leaves the main file as it was, so the import can notice it by the log alone. The
  // time is set by hand to lie well past the first one, even if both writes fell into the same
  // tick of the clock.
  const timespec later[2] = {{0, UTIME_OMIT}, {1900000000, 0}};
  utimensat(AT_FDCWD, (home_ / "data/opencode/custom.sqlite-wal").c_str(), later, 0);
  result = run();
  // m2 was not lost by being passed over while unfinished. It states no cost, so one is computed:
  // 1,000,000 input tokens at 1.25 dollars a million.
  EXPECT_EQ(result.imported, 1u);
  EXPECT_THAT(rows(),
              ElementsAre(HasSubstr("m1"),
                          "opencode_session:ses_1:m2 0 1.25 0 0 ses_1 _opencode_session opencode_session"));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// A pipe, a device, a folder or a link loop with a session file's name in every tool's folder, and in place
// of OpenCode's database: each import returns, the next one is not kept waiting, and the real log counts.
TEST_F(ClaudeImport, AnOddFileInEveryToolsFolderHoldsNoImportUp) {
  // The good log gives the check below something to find. It shows that the odd files next to it
  // and in the other tools' folders did not stop the import.
  write_log("real.jsonl", assistant("msg_1", 50, true, "2025-01-01T00:00:00Z") + "\n");
  const Path odd[] = {
      home_ / ".claude/projects/-w/odd.jsonl",
      home_ /
          ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
      home_ / ".codex/archived_sessions/odd.jsonl",
      home_ / ".gemini/tmp/p/chats/session-odd.json",
      home_ / ".gemini/tmp/p/chats/parent/odd.jsonl",
      home_ / ".pi/agent/sessions/--w--/odd.jsonl",
      home_ / ".grok/sessions/odd/updates.jsonl",
      home_ / "data/opencode/opencode.db",
  };
  for (const OddFile kind : kOddFiles) {
    SCOPED_TRACE(odd_file_name(kind));
    for (const Path& path : odd) plant_odd_file(path, kind);
    // Opening a pipe for reading can block until somebody writes to it, so an import that simply
    // opened what it found might not return. The limit is set anew for each kind of odd file and
    // covers both runs.
    const Deadline deadline(60);
    // The returned counts and errors are left unchecked, since an odd file may well be reported.
    // The second run shows that the first one left nothing behind that holds up the next.
    run();
    run();
    EXPECT_THAT(rows(), ElementsAre(HasSubstr("session:msg_1 50 ")));
  }
}

TEST_F(ClaudeImport, TheTimersStepImportsOnlyWhileAutomaticImportIsOn) {
  write_log("s1.jsonl", assistant("msg_a", 20, true, "2025-01-01T00:00:00Z") + "\n");
  AppSettings settings = settings_store().get_app_settings();
  settings.session_auto_sync_enabled = false;
  // The setting has to be stored through the settings store: the step takes just the database and
  // a flag, and a change to the local copy would not reach it.
  must(with_thread_files([&](Files& files) { return settings_store().update_settings(files, settings); }));
  // The costs are still backfilled; nothing is imported.
  EXPECT_EQ(to_json(run_session_usage_step(*database_, true)), to_json(SessionSyncResult{}));
  EXPECT_THAT(rows(), IsEmpty());

  // The setting is read at each step, so turning it on takes effect at the next one.
  settings.session_auto_sync_enabled = true;
  must(with_thread_files([&](Files& files) { return settings_store().update_settings(files, settings); }));
  EXPECT_EQ(run_session_usage_step(*database_, false).imported, 1u);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

TEST_F(ClaudeImport, ACursorStoredWithBackslashesStillFindsItsFile) {
  const Path log = write_log("s1.jsonl", assistant("msg_a", 20, true, "2025-01-01T00:00:00Z") + "\n");
  std::string stored = log.string();
  // Turns the log's path into the form with backslashes. The import finds the file under forward
  // slashes, so the two texts differ and match only if the separators are treated alike.
  std::replace(stored.begin(), stored.end(), '/', '\\');
  {
    auto lock = database_->lock();
    // The largest possible value cannot be exceeded by the log's own time, so a cursor that is
    // found settles the file. If it were not found, msg_a would be imported and the checks below
    // would fail.
    must(upsert_session_sync_cursor(lock.connection(), stored, std::numeric_limits<std::int64_t>::max(), 0));
  }
  // The file counts as processed: it is not read again.
  EXPECT_EQ(run().imported, 0u);
  EXPECT_THAT(rows(), IsEmpty());
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// Codex logs are among those imported here, so the state the Codex import keeps outside the
// database has to be cleared first.
class EveryToolsImport : public ClaudeImport {
 protected:
  void SetUp() override { reset_codex_sync_state(); }
};

// A count beyond what a row holds is held at the row's limit by every tool's reader, never cut to its low
// bits (5,000,000,000 would be 705,032,704).
TEST_F(EveryToolsImport, ACountBeyondARowsLimitIsHeldAtIt) {
  // Kept as text because it goes into the JSON as it stands. It is above 4,294,967,295, the
  // largest value of 32 unsigned bits.
  constexpr std::string_view kHuge = "5000000000";
  write_log(
      "s1.jsonl",
      fmt::format(
          R"({{"type":"assistant","sessionId":"s1","timestamp":"2025-01-01T00:00:00Z","message":{{"id":"msg_big","model":"{}","stop_reason":"end_turn","usage":{{"input_tokens":1,"output_tokens":{}}}}}}})",
          kModel, kHuge) +
          "\n");
  home_.write(
      ".gemini/tmp/p/chats/session-1.json",
      fmt::format(
          R"({{"sessionId":"g1","messages":[{{"id":"m1","type":"gemini","model":"gemini-2.5-pro","timestamp":"2025-01-01T00:00:00Z","tokens":{{"input":1,"output":{},"cached":0,"thoughts":0}}}}]}})",
          kHuge));
  // The output count appears both as the running total and as the request's own, so the event is
  // consistent in itself and the limit is the one thing being tried.
  home_.write(
      fmt::format(".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-{}.jsonl", kParent),
      codex_meta(kParent, "2025-01-01T00:00:00Z") + "\n" + kModelLine + "\n" +
          fmt::format(
              R"({{"timestamp":"2025-01-01T00:00:01Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":1,"output_tokens":{0}}},"last_token_usage":{{"input_tokens":1,"cached_input_tokens":0,"output_tokens":{0}}}}}}}}})",
              kHuge) +
          "\n");
  std::filesystem::create_directories(home_ / "data/opencode");
  auto tool = must(sql::Connection::open(home_ / "data/opencode/opencode.db"));
  must(tool.execute_batch(fmt::format(
      "CREATE TABLE session (id TEXT, time_updated INTEGER);"
      "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT, time_created INTEGER, time_updated "
      "INTEGER);"
      "INSERT INTO session VALUES ('ses_1', 1);"
      R"(INSERT INTO message VALUES ('m1', 'ses_1', '{{"role":"assistant","modelID":"gpt-5","tokens":{{"input":1,"output":{},"cache":{{"read":0,"write":0}}}},"time":{{"created":1735689600000,"completed":1}}}}', 1, 1);)",
      kHuge)));

  const SessionSyncResult result = run();
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_EQ(result.imported, 4u);
  // The space on either side makes the pattern match a whole field, so a longer number that merely
  // contains these digits does not pass.
  const std::string held = " " + std::to_string(std::numeric_limits<std::uint32_t>::max()) + " ";
  EXPECT_THAT(rows(), ElementsAre(AllOf(HasSubstr("codex_session:"), HasSubstr(held)),
                                  AllOf(HasSubstr("gemini_session:g1:m1"), HasSubstr(held)),
                                  AllOf(HasSubstr("opencode_session:ses_1:m1"), HasSubstr(held)),
                                  AllOf(HasSubstr("session:msg_big"), HasSubstr(held))));
}

}  // namespace
}  // namespace quilvane::test
