#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time.h"
#include "platform/files.h"
#include "sessions/session_usage_sync.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "store/usage_history.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/pi/usage_import.h"
#include "usage/request_log.h"

namespace quilvane::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr std::string_view kHeader =
    R"({"type":"session","id":"pi-s1","timestamp":"2025-01-01T00:00:00Z","cwd":"/w"})";

/// An assistant message with the given output count and nothing else of note.
std::string assistant(std::string_view id, std::uint32_t output,
                      std::string_view time = "2025-01-01T00:05:00Z") {
  return fmt::format(
      R"({{"type":"message","id":"{}","timestamp":"{}","message":{{"role":"assistant","model":"m","usage":{{"input":1,"output":{}}}}}}})",
      id, time, output);
}

/// A line that only takes room, so that what comes before it lies outside the last 4,096 bytes.
std::string padding() { return R"({"type":"custom","data":")" + std::string(5000, 'x') + R"("})"; }

class PiImport : public ::testing::Test {
 protected:
  PiImport() : database_(must(Database::open(home_ / ".quilvane"))) {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    unsetenv("PI_CODING_AGENT_DIR");
    unsetenv("PI_CODING_AGENT_SESSION_DIR");
  }
  ~PiImport() override { unsetenv("PI_CODING_AGENT_SESSION_DIR"); }

  /// Writes a session file where Pi keeps them, with a modification time of its own.
  Path write_session(const std::string& name, const std::string& text) {
    const Path path = home_.write(".pi/agent/sessions/--w--/" + name, text);
    touch(path);
    return path;
  }
  void touch(const Path& path) { set_time(path, 1700000000 + ++writes_); }
  static void set_time(const Path& path, std::int64_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 500}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  static std::int64_t mtime(const Path& path) {
    struct stat status{};
    stat(path.c_str(), &status);
    return status.st_mtim.tv_sec;
  }
  /// Replaces bytes in place, keeping the size and the modification time.
  static void patch(const Path& path, std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    const std::int64_t time = mtime(path);
    std::string text = must(read_file(path));
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    put(path, text);
    set_time(path, time);
  }
  static void put(const Path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static void append(const Path& path, std::string_view text) {
    std::string whole = must(read_file(path));
    whole += text;
    put(path, whole);
  }

  SessionSyncResult run() { return sync_session_usage_all_tools(*database_); }

  /// Each Pi row as "provider model request_model input output cache_read cache_write total status error
  /// created session".
  std::vector<std::string> rows() {
    auto lock = database_->lock_flushed();
    auto query = must(lock->prepare(
        "SELECT provider_id, model, request_model, input_tokens, output_tokens, cache_read_tokens, "
        "cache_creation_tokens, total_cost_usd, status_code, error_message, created_at, session_id FROM "
        "proxy_request_logs WHERE data_source = 'pi_session' ORDER BY created_at, output_tokens"));
    std::vector<std::string> out;
    while (must(query.step()))
      out.push_back(fmt::format(
          "{} {} {} {} {} {} {} {} {} {} {} {}", must(query.text(0)), must(query.text(1)),
          must(query.text(2)), must(query.integer(3)), must(query.integer(4)), must(query.integer(5)),
          must(query.integer(6)), must(query.text(7)), must(query.integer(8)),
          must(query.optional_text(9)).value_or("-"), must(query.integer(10)), must(query.text(11))));
    return out;
  }
  std::int64_t count(std::string_view sql) {
    auto lock = database_->lock_flushed();
    return must(lock->query_integer(sql)).value_or(-1);
  }

  TempHome home_;
  std::unique_ptr<Database> database_;
  int writes_ = 0;
};

TEST_F(PiImport, EveryKindOfUsageEntryIsARowWithWhatTheFileSaysItCost) {
  const std::vector<std::string> lines = {
      std::string(kHeader),
      R"({"type":"message","id":"e1","timestamp":"2025-01-01T00:01:00Z","message":{"role":"user","content":"hi","usage":{"input":9}}})",
      // No cost of its own: priced from the table by the model that answered.
      R"({"type":"message","id":"e2","timestamp":"2025-01-01T00:01:01Z","message":{"role":"assistant","provider":" anthropic ","model":"claude-sonnet-4-5","responseModel":"claude-sonnet-4-5-20250929","usage":{"input":1000,"output":50,"cacheRead":2000,"cacheWrite":400,"cost":{"input":"0","total":0}}}})",
      // A zero total stands for the sum of the parts, given as a number and in scientific notation.
      R"({"type":"message","id":"e3","timestamp":1735689662,"message":{"role":"toolResult","usage":{"input":5,"cost":{"input":0.01,"output":"2e-2","total":0}}}})",
      // Milliseconds; a count beyond 32 bits is held at the largest, negative numbers count as 0.
      R"({"type":"compaction","id":"e4","timestamp":1735689663000,"summary":"s","usage":{"input":5000000000,"output":-3,"cost":{"total":"-1"}}})",
      // No id, and a time that is none: the header's time.
      R"({"type":"branch_summary","timestamp":"not a time","usage":{"output":7}})",
      R"({"type":"message","id":"e6","message":{"role":"assistant","model":"gpt-x","stopReason":"aborted","usage":{"input":0}}})",
      R"({"type":"message","id":"e7","message":{"role":"assistant","stopReason":" error ","errorMessage":"  upstream down ","timestamp":"2025-01-01T00:02:00Z","usage":{}}})",
      R"({"type":"message","id":"e8","message":{"role":"assistant","stopReason":"stop","usage":{"input":0}}})",
      "not json",
      "",
      R"({"type":"session","id":"other"})",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const Path file = write_session("s1.jsonl", text);

  const SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 6u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(result.files_scanned, 1u);
  EXPECT_EQ(result.deferred_files, 0u);
  EXPECT_THAT(result.errors, IsEmpty());
  // 1,000 input at $3, 50 output at $15, 2,000 cache reads at $0.30 and 400 cache writes at $3.75 a million.
  EXPECT_THAT(rows(),
              ElementsAre("_pi_session gpt-x gpt-x 0 0 0 0 0 499 Pi request aborted 1735689600 pi-s1",
                          "_pi_session unknown unknown 0 7 0 0 0 200 - 1735689600 pi-s1",
                          "anthropic claude-sonnet-4-5-20250929 claude-sonnet-4-5 1000 50 2000 400 "
                          "0.00585 200 - 1735689661 pi-s1",
                          "_pi_session unknown unknown 5 0 0 0 0.03 200 - 1735689662 pi-s1",
                          "_pi_session unknown unknown 4294967295 0 0 0 0 200 - 1735689663 pi-s1",
                          "_pi_session unknown unknown 0 0 0 0 0 500 upstream down 1735689720 pi-s1"));
  {
    auto lock = database_->lock_flushed();
    // The ids are stored for good, so their encoding must never change.
    EXPECT_EQ(
        must(lock->query_text("SELECT request_id FROM proxy_request_logs WHERE created_at = 1735689661")),
        "pi_session:058367e7e5117d20edd4fd12be04a024cb259d718b203d63baf5b2afd453f0f2");
    EXPECT_EQ(must(lock->query_text("SELECT request_id FROM proxy_request_logs WHERE output_tokens = 7")),
              "pi_session_semantic:e4297d76d82080419be32941e89a157ec097fb55be682d681e6f201056d7fac2");
    EXPECT_EQ(
        must(lock->query_text("SELECT app_type || pricing_model || input_token_semantics || provider_type "
                              "FROM proxy_request_logs WHERE created_at = 1735689661")),
        "piclaude-sonnet-4-5-202509292pi_session");
    EXPECT_EQ(must(lock->query_integer("SELECT last_line_offset FROM session_log_sync WHERE file_path = ?1",
                                       file.string())),
              12);
    // The tail state is packed into a negative number.
    EXPECT_LT(*must(lock->query_integer("SELECT last_synced_at FROM session_log_sync")), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup WHERE data_source = 'pi_session'"), 6);
  EXPECT_THAT(must(database_->lock()->query_text("SELECT request_id FROM proxy_request_logs WHERE "
                                                 "created_at = 1735689663")),
              testing::Optional(testing::Optional(MatchesRegex("pi_session:[0-9a-f]{64}"))));
}

TEST_F(PiImport, AnUnchangedFileIsNotReadBeyondItsTail) {
  const Path file =
      write_session("s1.jsonl", std::string(kHeader) + "\n" + padding() + "\n" + assistant("e1", 10) + "\n");
  EXPECT_EQ(run().imported, 1u);
  // The header, more than 4,096 bytes before the end, is broken without a change of size or time: a run that
  // read the file would fail on it.
  patch(file, R"("type":"session")", R"("type":"sessiox")");
  SessionSyncResult result = run();
  EXPECT_EQ(to_json(result), to_json(SessionSyncResult{0, 0, 1, 0, 0, {}}));

  touch(file);
  result = run();
  EXPECT_THAT(result.errors, ElementsAre(AllOf(HasSubstr(file.string() + ": 配置错误: "),
                                               HasSubstr("Pi 会话的首条有效 JSON 不是 session header"))));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(PiImport, AnAppendedFileIsReadFromWhereTheLastRunStopped) {
  const Path file = write_session(
      "s1.jsonl",
      std::string(kHeader) + "\n" +
          R"({"type":"branch_summary","timestamp":"2025-01-01T00:01:00Z","usage":{"output":100}})" + "\n" +
          padding() + "\n" + assistant("e1", 10) + "\n");
  EXPECT_EQ(run().imported, 2u);
  // The id-less entry changes in place: read again, it would be a new entry.
  patch(file, R"("output":100)", R"("output":200)");
  append(file, assistant("e2", 20, "2025-01-01T00:06:00Z") + "\n");
  touch(file);
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(count("SELECT last_line_offset FROM session_log_sync"), 5);

  // The last bytes the run ended on are different now: the file is read whole, and the ledger knows e1 and
  // e2.
  patch(file, R"("output":20})", R"("output":21})");
  append(file, assistant("e3", 30, "2025-01-01T00:07:00Z") + "\n");
  touch(file);
  result = run();
  EXPECT_EQ(result.imported, 2u);  // The changed id-less entry and e3.
  EXPECT_EQ(result.skipped, 2u);
  EXPECT_EQ(count("SELECT last_line_offset FROM session_log_sync"), 6);
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(PiImport, AHalfWrittenLastLineWaitsAndIsBilledOnceWhenComplete) {
  const std::string second = assistant("e2", 20);
  const Path file = write_session(
      "s1.jsonl", std::string(kHeader) + "\n" + assistant("e1", 10) + "\n" + second.substr(0, 40));
  const Path header_only = write_session("s2.jsonl", std::string(kHeader).substr(0, 30));
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.deferred_files, 2u);
  EXPECT_THAT(result.errors, IsEmpty());

  put(file, std::string(kHeader) + "\n" + assistant("e1", 10) + "\n" + second + "\n");
  touch(file);
  result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 1u);
  // The file whose header is still being written has not changed since: it is neither read nor counted.
  EXPECT_EQ(result.deferred_files, 0u);
  result = run();
  EXPECT_EQ(result.imported + result.skipped, 0u);
  EXPECT_THAT(rows(), ElementsAre(HasSubstr(" 1 10 "), HasSubstr(" 1 20 ")));
}

TEST_F(PiImport, AnEntryReadAgainAfterItsRowWasRolledUpIsNotAddedAgain) {
  const std::string old = format_rfc3339(from_unix_seconds(now_unix_seconds() - 40 * 86400));
  const std::string id_less = fmt::format(
      R"({{"type":"message","timestamp":"{}","message":{{"role":"assistant","model":"m","usage":{{"output":5}}}}}})",
      old);
  const Path file = write_session(
      "s1.jsonl", std::string(kHeader) + "\n" + assistant("e1", 10, old) + "\n" + id_less + "\n");
  EXPECT_EQ(run().imported, 2u);
  EXPECT_EQ(must(rollup_and_prune(*database_, 30)), 2u);
  EXPECT_THAT(rows(), IsEmpty());

  touch(file);
  SessionSyncResult result = run();
  EXPECT_EQ(result.imported, 0u);
  EXPECT_EQ(result.skipped, 2u);

  // A copy of the session: its entries come back, the id-less one now with an id; e9 has e1's content but
  // an id of its own, so it is another call.
  std::string with_id = id_less;
  with_id.insert(1, R"("id":"late",)");
  std::string twin = assistant("e9", 10, old);
  write_session("s2.jsonl", R"({"type":"session","id":"pi-s2"})"
                            "\n" +
                                assistant("e1", 10, old) + "\n" + with_id + "\n" + twin + "\n");
  result = run();
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.skipped, 2u);
  EXPECT_THAT(rows(), ElementsAre(AllOf(HasSubstr(" 1 10 "), HasSubstr("pi-s2"))));
}

TEST_F(PiImport, AFailedWriteLeavesNothingOfTheFileAndTheNextRunImportsIt) {
  struct Case {
    std::string trigger;
    std::string message;
  };
  const Case cases[] = {
      {"CREATE TRIGGER refuse BEFORE INSERT ON proxy_request_logs WHEN NEW.output_tokens = 20 BEGIN SELECT "
       "RAISE(ABORT, 'disk is full'); END;",
       "插入 Pi 会话用量失败"},
      {"CREATE TRIGGER refuse BEFORE INSERT ON session_usage_dedup WHEN NEW.request_id LIKE 'pi_session:%' "
       "AND (SELECT COUNT(*) FROM session_usage_dedup) > 0 BEGIN SELECT RAISE(ABORT, 'disk is full'); END;",
       "写入 Pi 用量去重账本失败"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    {
      auto lock = database_->lock();
      must(
          lock->execute_batch("DELETE FROM proxy_request_logs; DELETE FROM session_usage_dedup; DELETE FROM "
                              "session_log_sync;" +
                              c.trigger));
    }
    const Path file =
        write_session(fmt::format("s{}.jsonl", ++round),
                      std::string(kHeader) + "\n" + assistant("e1", 10) + "\n" + assistant("e2", 20) + "\n");
    SessionSyncResult result = run();
    EXPECT_EQ(result.imported, 0u);
    EXPECT_THAT(result.errors, ElementsAre(AllOf(HasSubstr(file.string() + ": 数据库错误: "),
                                                 HasSubstr(c.message), HasSubstr("disk is full"))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_log_sync"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
    EXPECT_THAT(rows(), IsEmpty());

    {
      auto lock = database_->lock();
      must(lock->execute_batch("DROP TRIGGER refuse;"));
    }
    result = run();
    EXPECT_EQ(result.imported, 2u);
    EXPECT_THAT(result.errors, IsEmpty());
    std::filesystem::remove(file);
  }
}

TEST_F(PiImport, FilesBeyondTheLimitsAndPathsThatAreNoSessionFilesAreRefused) {
  const std::string entry = assistant("e1", 10);
  const Path big = home_.write("x/big.jsonl", std::string(kHeader) + "\n");
  ASSERT_EQ(truncate(big.c_str(), 134217729), 0);
  // 500,002 lines, and 500,001 that are still read.
  const Path many =
      home_.write("x/many.jsonl", std::string(kHeader) + "\n" + entry + "\n" + std::string(500000, '\n'));
  const Path most =
      home_.write("x/most.jsonl", std::string(kHeader) + "\n" + entry + "\n" + std::string(499999, '\n'));
  const Path folder = home_ / "x/folder.jsonl";
  std::filesystem::create_directories(folder);
  const Path link = home_ / "x/link.jsonl";
  std::filesystem::create_symlink(most, link);
  // Opening a pipe would wait for a writer for ever.
  const Path pipe = home_ / "x/pipe.jsonl";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const Path other = home_.write("x/other.json", std::string(kHeader) + "\n" + entry + "\n");
  const Path empty = home_.write("x/empty.jsonl", "");
  const Path headless = home_.write("x/headless.jsonl", "\n{broken\n" + entry + "\n");
  const Path no_id = home_.write("x/no_id.jsonl", R"({"type":"session","id":"-bad"})"
                                                  "\n");

  const SessionSyncResult result = import_pi_session_usage(
      *database_,
      {big, many, most, folder, link, pipe, other, empty, headless, no_id, home_ / "x/missing.jsonl"});
  EXPECT_EQ(result.files_scanned, 11u);
  EXPECT_EQ(result.imported, 1u);
  const auto error = [](const Path& path, std::string_view message) {
    return fmt::format("{}: 配置错误: {}", path, message);
  };
  EXPECT_THAT(
      result.errors,
      ElementsAre(error(big, "Pi 会话文件超过 134217728 字节安全上限"),
                  error(many, "Pi 会话超过 500000 条 entry 安全上限"),
                  error(folder, "Pi 会话路径不是普通 JSONL 文件"),
                  error(link, "Pi 会话路径不是普通 JSONL 文件"),
                  error(pipe, "Pi 会话路径不是普通 JSONL 文件"),
                  error(other, "Pi 会话路径不是普通 JSONL 文件"), error(empty, "Pi 会话没有有效 header"),
                  error(headless, "Pi 会话的首条有效 JSON 不是 session header"),
                  error(no_id, "Pi 会话 header 缺少 id"),
                  HasSubstr(error(home_ / "x/missing.jsonl", "无法读取 Pi 会话文件元数据: "))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_log_sync"), 1);
}

// Pi reaches the proxy by the other tools' routes and counts its input without the cached tokens, as the
// Responses and Gemini routes' rows do not: a call the proxy recorded on any route is the same call, for the
// import and for the statistics (a row imported before the proxy's).
TEST_F(PiImport, ACallThroughTheProxyIsCountedOnceOnEveryRoute) {
  const std::int64_t now = now_unix_seconds();
  const std::string stamp = format_rfc3339(from_unix_seconds(now));
  for (const AppType app : {AppType::Claude, AppType::Codex, AppType::Gemini}) {
    {
      SCOPED_TRACE(app_id(app));
      {
        auto lock = database_->lock();
        must(
            lock->execute_batch("DELETE FROM proxy_request_logs; DELETE FROM session_usage_dedup; DELETE "
                                "FROM session_log_sync;"));
      }
      {
        UsageLog log(*database_, [] { return true; });
        UsageRecord record;
        record.provider_id = "p";
        record.app = app;
        record.model = "served-model";
        record.request_model = record.upstream_model = "fake-model";
        record.usage.tokens = {app == AppType::Claude ? 300u : 1200u, 40, 900, 0};
        record.status = 200;
        log.submit(std::move(record));
      }
      write_session(
          "s.jsonl",
          std::string(kHeader) + "\n" +
              fmt::format(
                  R"({{"type":"message","id":"e1","timestamp":"{}","message":{{"role":"assistant","provider":"fake","model":"fake-model","usage":{{"input":300,"output":40,"cacheRead":900,"cacheWrite":0}}}}}})",
                  stamp) +
              "\n");
      const SessionSyncResult result = run();
      EXPECT_THAT(result.errors, IsEmpty());
      EXPECT_EQ(result.imported, 0u);
      EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs"), 1);
      // A row imported before the proxy's was written is left out of the statistics.
      {
        auto lock = database_->lock_flushed();
        must(lock->execute(
            "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
            "output_tokens, cache_read_tokens, latency_ms, status_code, created_at, data_source, "
            "input_token_semantics) VALUES ('pi_session:x', 'fake', 'pi', 'fake-model', 300, 40, 900, 0, "
            "200, "
            "?1, 'pi_session', 2)",
            now));
      }
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM proxy_request_logs l WHERE {}",
                                  session_dedup_condition_sql())),
                1);
    }
  }
}

TEST_F(PiImport, ASessionFolderThatNeedsAProjectIsOneErrorOfTheRun) {
  setenv("PI_CODING_AGENT_SESSION_DIR", "relative/sessions", 1);
  EXPECT_THAT(run().errors,
              ElementsAre("Pi 同步失败: 配置错误: 无法发现 Pi 会话: Pi sessionDir 'relative/sessions' "
                          "requires a project cwd and cannot be globally enumerated"));
}

}  // namespace
}  // namespace quilvane::test
