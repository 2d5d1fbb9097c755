// The session browser and the session-log import over large histories: a first import of 2,000 Claude Code
// logs of 1 MB each, the same import again with nothing changed (which must open none of them), Codex
// threads forked 200 times from one long parent (which must be read once for all of them), the
// listing of 10,000 sessions spread over all the tools, and Gemini CLI's chats in each of its two forms.
// QUILVANE_BENCH_QUICK=1 cuts the counts to a twentieth.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>

#include "sessions/session_service.h"
#include "sessions/session_usage_sync.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "support/bench_home.h"

namespace {

std::atomic<long> opened_logs{0};
std::atomic<long> parent_bytes{0};
constexpr std::string_view kCodexParent = "0195a3b2-7c4d-4e5f-8a9b-000000000000";
/// The descriptors open on the Codex parent's rollout, whose reads are counted.
std::mutex parent_fds_lock;
std::set<int> parent_fds;

void note_open(const char* path, int fd) {
  if (!path || fd < 0) return;
  const std::string_view name(path);
  if (name.find("/.claude/projects/") != std::string_view::npos && name.ends_with(".jsonl")) ++opened_logs;
  if (name.find(kCodexParent) != std::string_view::npos) {
    const std::scoped_lock hold(parent_fds_lock);
    parent_fds.insert(fd);
  }
}

bool is_parent_fd(int fd) {
  const std::scoped_lock hold(parent_fds_lock);
  return parent_fds.contains(fd);
}

}  // namespace

// Counts the session logs opened, so that a run over unchanged files can show it opened none, and the bytes
// read of one rollout, so that a parent shared by many forks can show it was read once.
namespace {

using OpenCall = int (*)(const char*, int, ...);

/// Opens through the C library's own `open` or `open64`, taking the mode only where O_CREAT says one was
/// given.
int open_noted(OpenCall real, const char* path, int flags, va_list rest) {
  const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
  const int fd = real(path, flags, mode);
  note_open(path, fd);
  return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open"));
  va_list rest;
  va_start(rest, flags);
  const int fd = open_noted(real, path, flags, rest);
  va_end(rest);
  return fd;
}
extern "C" int open64(const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open64"));
  va_list rest;
  va_start(rest, flags);
  const int fd = open_noted(real, path, flags, rest);
  va_end(rest);
  return fd;
}
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
  const ssize_t got = real(fd, buffer, size);
  if (got > 0 && is_parent_fd(fd)) parent_bytes += got;
  return got;
}
extern "C" int close(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  {
    const std::scoped_lock hold(parent_fds_lock);
    parent_fds.erase(fd);
  }
  return real(fd);
}

namespace quilvane {
namespace {

using bench::Home;
using bench::scaled;

void write(const Path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// A Claude Code log of about 1 MB: turns of a user line and an assistant line with its usage.
std::string claude_log(int session) {
  std::string text;
  const std::string padding(400, 'x');
  for (int turn = 0; text.size() < 1'000'000; ++turn) {
    text += fmt::format(
        R"({{"type":"user","sessionId":"s{0}","cwd":"/w/p","timestamp":"2025-01-01T00:00:00Z","message":{{"role":"user","content":"question {1} {2}"}}}})"
        "\n"
        R"({{"type":"assistant","sessionId":"s{0}","timestamp":"2025-01-01T00:00:01Z","message":{{"id":"msg_{0}_{1}","role":"assistant","model":"claude-sonnet-4-5-20250929","stop_reason":"end_turn","content":[{{"type":"text","text":"{2}"}}],"usage":{{"input_tokens":{1},"output_tokens":50,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}}}}})"
        "\n",
        session, turn, padding);
  }
  return text;
}

void BM_ImportClaudeLogs(benchmark::State& state) {
  Home home;
  const int files = scaled(2000);
  for (int i = 0; i < files; ++i)
    write(home.path / fmt::format(".claude/projects/p{}/s{}.jsonl", i % 50, i), claude_log(i));
  auto database = Database::open(home.path / ".quilvane");
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    opened_logs = 0;
    const SessionSyncResult first = sync_session_usage_all_tools(**database);
    state.counters["first_import_rows"] = first.imported;
    state.counters["first_import_opened"] = static_cast<double>(opened_logs.load());
  }
  state.counters["files"] = files;
  state.counters["MB"] = files;

  // The same again: every file unchanged, none opened.
  opened_logs = 0;
  const auto started = std::chrono::steady_clock::now();
  const SessionSyncResult again = sync_session_usage_all_tools(**database);
  state.counters["again_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  state.counters["again_rows"] = again.imported;
  state.counters["again_opened"] = static_cast<double>(opened_logs.load());
}
BENCHMARK(BM_ImportClaudeLogs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string codex_line(std::string_view time, std::string_view type, const std::string& payload) {
  return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})", time, type, payload) + "\n";
}

std::string codex_event(int n) {
  return codex_line(
      fmt::format("2025-01-01T00:{:02}:{:02}Z", n / 60 % 60, n % 60), "event_msg",
      fmt::format(
          R"({{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":{}}},"last_token_usage":{{"input_tokens":1000,"cached_input_tokens":0,"output_tokens":10}}}}}})",
          n * 1000, n * 10));
}

/// One Codex thread of 3,000 requests, and 200 forks of it at its end that replay it and add their own.
void BM_ImportCodexForks(benchmark::State& state) {
  Home home;
  const int events = 3000, children = scaled(200);
  std::string parent =
      codex_line("2025-01-01T00:00:00Z", "session_meta", fmt::format(R"({{"id":"{}"}})", kCodexParent)) +
      codex_line("2025-01-01T00:00:00Z", "turn_context", R"({"model":"gpt-5"})");
  std::string replay;
  for (int n = 1; n <= events; ++n) replay += codex_event(n);
  parent += replay + codex_line("2025-01-01T01:00:00Z", "turn_context", "{}");
  const Path folder = home.path / ".codex/sessions/2025/01/01";
  write(folder / fmt::format("rollout-2025-01-01T00-00-00-{}.jsonl", kCodexParent), parent);
  for (int c = 0; c < children; ++c) {
    const std::string id = fmt::format("0195a3b2-7c4d-4e5f-8a9b-{:012}", c + 1);
    write(folder / fmt::format("rollout-2025-01-01T00-59-00-{}.jsonl", id),
          codex_line("2025-01-01T00:59:00Z", "session_meta",
                     fmt::format(R"({{"id":"{}","forked_from_id":"{}"}})", id, kCodexParent)) +
              codex_line("2025-01-01T00:59:00Z", "turn_context", R"({"model":"gpt-5"})") + replay +
              codex_event(events + 1));
  }
  auto database = Database::open(home.path / ".quilvane");
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    parent_bytes = 0;
    const SessionSyncResult result = sync_session_usage_all_tools(**database);
    state.counters["rows"] = result.imported;
    state.counters["skipped"] = result.skipped;
  }
  state.counters["children"] = children;
  // 2 when the parent is read for its own rows and once for all its forks; a parent read for each fork
  // would be children + 1.
  state.counters["parent_reads"] =
      static_cast<double>(parent_bytes.load()) / static_cast<double>(parent.size());
}
BENCHMARK(BM_ImportCodexForks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One Gemini CLI chat of `turns` turns with a model message each, as a document (`lines` false) or as the
/// JSON Lines the tool appends, each model message written twice: before its counts and after.
std::string gemini_chat(int chat, int turns, bool lines) {
  const std::string padding(300, 'x');
  std::string text =
      lines ? fmt::format(R"({{"sessionId":"g{}","projectHash":"h","startTime":"2025-01-01T00:00:00Z"}})"
                          "\n",
                          chat)
            : fmt::format(R"({{"sessionId":"g{}","startTime":"2025-01-01T00:00:00Z","messages":[)", chat);
  for (int turn = 0; turn < turns; ++turn) {
    const std::string user = fmt::format(
        R"({{"id":"u{}","type":"user","content":[{{"text":"question {} {}"}}]}})", turn, turn, padding);
    const std::string model = fmt::format(
        R"({{"id":"m{}","type":"gemini","model":"gemini-2.5-pro","timestamp":"2025-01-01T00:00:01Z","content":"{}")",
        turn, padding);
    const std::string counted = model + R"(,"tokens":{"input":100,"output":20,"cached":0,"thoughts":5}})";
    if (lines)
      text += user + "\n" + model + "}\n" + counted + "\n" +
              R"({"$set":{"lastUpdated":"2025-01-01T00:00:02Z"}})" + "\n";
    else
      text += (turn ? "," : "") + user + "," + counted;
  }
  if (!lines) text += "]}";
  return text;
}

/// Writes Gemini CLI's chats, as documents or (`lines`) as JSON Lines.
void write_gemini_chats(const Path& home, int chats, int turns, bool lines) {
  for (int i = 0; i < chats; ++i)
    write(home / fmt::format(".gemini/tmp/p{}/chats/session-{}.{}", i % 20, i, lines ? "jsonl" : "json"),
          gemini_chat(i, turns, lines));
}

/// Gemini CLI's chats listed, 0 as documents and 1 as JSON Lines: the ratio of the two is what the second
/// form costs the session browser, which reads every chat whole.
void BM_ListGeminiChats(benchmark::State& state) {
  Home home;
  write_gemini_chats(home.path, scaled(400), 200, state.range(0) == 1);
  std::size_t listed = 0;
  for (auto _ : state) listed = collect_sessions().size();
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListGeminiChats)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same chats' first usage import, fewer of them: each chat's rows go in one transaction.
void BM_ImportGeminiChats(benchmark::State& state) {
  Home home;
  write_gemini_chats(home.path, scaled(20) + 1, 50, state.range(0) == 1);
  auto database = Database::open(home.path / ".quilvane");
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  std::uint32_t imported = 0;
  for (auto _ : state) imported = sync_session_usage_all_tools(**database).imported;
  state.counters["rows"] = imported;
}
BENCHMARK(BM_ImportGeminiChats)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// OpenClaw's sessions listed, 0 as the JSON Lines files of older versions and 1 from the agent's database
/// where OpenClaw 2026.9 keeps them: the same 20 events a session either way.
void BM_ListOpenClawSessions(benchmark::State& state) {
  Home home;
  const int sessions = scaled(1250);
  const auto events = [](int i) {
    std::vector<std::string> lines = {
        fmt::format(R"({{"type":"session","id":"o{}","cwd":"/w","timestamp":"2025-01-01T00:00:00Z"}})", i)};
    for (int turn = 1; turn < 20; ++turn)
      lines.push_back(fmt::format(
          R"({{"type":"message","timestamp":"2025-01-01T00:00:{:02}Z","message":{{"role":"{}","content":"turn {}"}}}})",
          turn, turn % 2 ? "user" : "assistant", turn));
    return lines;
  };
  if (state.range(0) == 0) {
    for (int i = 0; i < sessions; ++i) {
      std::string text;
      for (const std::string& line : events(i)) text += line + "\n";
      write(home.path / fmt::format(".openclaw/agents/main/sessions/o{}.jsonl", i), text);
    }
  } else {
    const Path file = home.path / ".openclaw/agents/main/agent/openclaw-agent.sqlite";
    std::filesystem::create_directories(file.parent_path());
    auto db = sql::Connection::open(file);
    if (!db ||
        !db->execute_batch(
            "PRAGMA journal_mode=WAL; CREATE TABLE session_nodes (session_key TEXT PRIMARY KEY, "
            "current_session_id TEXT, display_name TEXT); CREATE TABLE session_windows (session_id TEXT "
            "PRIMARY KEY, session_key TEXT, display_name TEXT); CREATE TABLE transcript_events (session_id "
            "TEXT, seq INTEGER, event_json TEXT, created_at INTEGER, event_zstd BLOB, event_utf8_bytes "
            "INTEGER, PRIMARY KEY (session_id, seq)); BEGIN;")) {
      state.SkipWithError("no database");
      return;
    }
    for (int i = 0; i < sessions; ++i) {
      const std::string id = fmt::format("o{}", i), key = fmt::format("agent:main:{}", i);
      (void)db->execute("INSERT INTO session_nodes VALUES (?1, ?2, NULL)", key, id);
      (void)db->execute("INSERT INTO session_windows VALUES (?1, ?2, NULL)", id, key);
      const std::vector<std::string> lines = events(i);
      for (std::size_t seq = 0; seq < lines.size(); ++seq)
        (void)db->execute("INSERT INTO transcript_events VALUES (?1, ?2, ?3, 0, NULL, NULL)", id,
                          static_cast<std::int64_t>(seq), lines[seq]);
    }
    (void)db->execute_batch("COMMIT;");
  }
  std::size_t listed = 0;
  for (auto _ : state) listed = collect_sessions().size();
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListOpenClawSessions)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListSessions(benchmark::State& state) {
  Home home;
  const int per_tool = scaled(10000) / 8;
  const Path& h = home.path;
  for (int i = 0; i < per_tool; ++i) {
    const std::string time = fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60);
    write(
        h / fmt::format(".claude/projects/p{}/c{}.jsonl", i % 20, i),
        fmt::format(
            R"({{"type":"user","sessionId":"c{}","cwd":"/w","timestamp":"{}","message":{{"role":"user","content":"hello"}}}})"
            "\n",
            i, time));
    write(
        h / fmt::format(".codex/sessions/2025/01/01/rollout-{:08x}-0000-0000-0000-000000000000.jsonl", i),
        fmt::format(
            R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{:08x}-0000-0000-0000-000000000000","cwd":"/w"}}}})"
            "\n",
            time, i));
    write(
        h / fmt::format(".gemini/tmp/p{}/chats/session-{}.json", i % 20, i),
        fmt::format(R"({{"sessionId":"g{}","startTime":"{}","messages":[{{"type":"user","content":"hi"}}]}})",
                    i, time));
    write(h / fmt::format(".grok/sessions/k{0}/summary.json", i),
          fmt::format(R"({{"info":{{"id":"k{}"}},"session_summary":"s","created_at":1735689600}})", i));
    write(h / fmt::format(".openclaw/agents/main/sessions/o{}.jsonl", i),
          fmt::format(R"({{"type":"session","id":"o{}","timestamp":"{}"}})"
                      "\n",
                      i, time));
    write(h / fmt::format(".hermes/sessions/h{}.jsonl", i),
          fmt::format(R"({{"type":"session","id":"h{}","timestamp":"{}"}})"
                      "\n",
                      i, time));
    write(h / fmt::format("data/opencode/storage/session/p/ses_{}.json", i),
          fmt::format(
              R"({{"id":"ses_{}","title":"t","time":{{"created":1735689600000,"updated":1735689600000}}}})",
              i));
    write(h / fmt::format(".pi/agent/sessions/p{}/s{}.jsonl", i % 20, i),
          fmt::format(R"({{"type":"session","id":"pi{}","version":2,"cwd":"/w","timestamp":"{}"}})"
                      "\n"
                      R"({{"type":"message","id":"a","message":{{"role":"user","content":"hi"}}}})"
                      "\n",
                      i, time));
  }
  std::size_t listed = 0;
  for (auto _ : state) listed = collect_sessions().size();
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSessions)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quilvane
