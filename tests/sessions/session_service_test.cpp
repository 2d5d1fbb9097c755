/*
 * Runs the session service against real files and databases in a temporary home and checks what it
 * lists, reads, deletes and refuses. The fixture points the environment at that home and its
 * writers lay down each tool's store; a test then calls collect_sessions, picks an entry by id,
 * and passes that entry's source_path back to load_session_messages or delete_session_by_source.
 * That source is either a plain path or a "sqlite:" reference that also names a session. Expected
 * titles, times and orders come straight from the fixture rows, so changing a fixture value
 * changes the assertions of several tests. Stores are written before the listing, since a listing
 * is a snapshot of the disk at that moment.
 */
#include "sessions/session_service.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>

#include "base/text.h"
#include "formats/file_changes.h"
#include "platform/read_hook.h"
#include "platform/write_plan.h"
#include "store/sqlite.h"
#include "support/expect.h"
#include "support/memory.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Appears both in the log's file name and in its session_meta line, so the two agree in every test
// that lists, resumes or deletes this session.
constexpr std::string_view kCodexId = "0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5b";

/// Every tool's session store, written the way the tool writes it, in a home of its own.
class SessionStores : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so it is set again for each test, before any
  // store is written. XDG_DATA_HOME has to be home_/data because write_opencode puts its files
  // there. The last two variables are removed so that values from the developer's own shell cannot
  // take part in a test.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    for (const char* variable : {"OPENCODE_DB", "PI_CODING_AGENT_SESSION_DIR"}) unsetenv(variable);
  }

  // One conversation of seven lines, of which four are messages. The first is a slash command,
  // which must not become the title; the two api-request-blob lines repeat or enclose conversation
  // text and must not show up as messages; the isMeta line is hidden too. The latest timestamp,
  // 00:00:09, stands on hidden lines alone.
  void write_claude() {
    home_.write(
        ".claude/projects/-w-shop/c1.jsonl",
        R"({"type":"user","sessionId":"c1","cwd":"/w/shop","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"<command-name>/clear</command-name>"}}
{"type":"user","timestamp":"2025-01-01T00:00:01Z","message":{"role":"user","content":"fix the build"}}
{"type":"assistant","timestamp":"2025-01-01T00:00:02Z","message":{"role":"assistant","content":[{"type":"text","text":"Running it"},{"type":"tool_use","name":"Bash","input":{}}]}}
{"type":"user","timestamp":"2025-01-01T00:00:03Z","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}}
{"type":"api-request-blob","timestamp":"2025-01-01T00:00:04Z","message":{"role":"user","content":"fix the build"}}
{"type":"user","isMeta":true,"timestamp":"2025-01-01T00:00:09Z","message":{"role":"user","content":"meta"}}
{"type":"api-request-blob","timestamp":"2025-01-01T00:00:09Z","message":{"role":"assistant","content":"a request sent whole"}}
)");
    // The folder c1 beside c1.jsonl belongs to that log and goes with it on delete. The file
    // agent-77.jsonl below is a sub-agent's log, which the listing must leave out.
    home_.write(".claude/projects/-w-shop/c1/subagents/notes.txt", "sidecar");
    home_.write(".claude/projects/-w-shop/agent-77.jsonl",
                R"({"sessionId":"agent","timestamp":"2025-01-01T00:00:00Z"})"
                "\n");
  }

  // Braces are doubled because the text passes through fmt::format, which fills in the id. The
  // environment_context entry is a user message that must not become the title, so "add tests"
  // does.
  void write_codex() {
    home_.write(
        fmt::format(".codex/sessions/2025/01/01/rollout-2025-01-01T10-00-00-{}.jsonl", kCodexId),
        fmt::format(
            R"({{"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{{"id":"{}","cwd":"/w/api"}}}}
{{"timestamp":"2025-01-01T00:00:01Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"<environment_context>x</environment_context>"}}]}}}}
{{"timestamp":"2025-01-01T00:00:02Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"add tests"}}]}}}}
{{"timestamp":"2025-01-01T00:00:03Z","type":"response_item","payload":{{"type":"function_call","name":"shell"}}}}
{{"timestamp":"2025-01-01T00:00:09Z","type":"response_item","payload":{{"type":"function_call_output","output":"done"}}}}
)",
            kCodexId));
    // Its session_meta names a subagent as the source, so this archived log must stay out of the
    // listing.
    home_.write(
        ".codex/archived_sessions/sub.jsonl",
        R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"sub","source":{"subagent":"x"}}})"
        "\n");
  }

  // The chat holds no working directory; the project folder comes from the .project_root file two
  // levels above it. This chat is a single JSON document spread over lines, unlike the JSON Lines
  // form in kGeminiLines.
  void write_gemini() {
    home_.write(".gemini/tmp/abc/.project_root", "/w/gem");
    home_.write(".gemini/tmp/abc/chats/session-1.json",
                R"({"sessionId":"g1","startTime":"2025-01-02T00:00:00Z","lastUpdated":"2025-01-02T00:00:05Z",
                    "messages":[{"type":"user","content":"hello gemini"},{"type":"gemini","content":"","toolCalls":[{"name":"a"},{"name":"b"}]}]})");
  }

  // The folder and id contain a space to exercise shell quoting, and generated_title is blank so
  // that session_summary has to supply the title. Times are in seconds.
  void write_grok() {
    home_.write(
        ".grok/sessions/k 1/summary.json",
        R"({"info":{"id":"k 1","cwd":"/w/grok"},"generated_title":"  ","session_summary":"grok work","created_at":1735776000,"last_active_at":1735776010})");
    // Ordinary string literals are used here because \xff must become a real byte, which a raw
    // string would not produce. That byte makes the fourth line invalid UTF-8, and a valid message
    // follows it to show where the reading ends.
    home_.write(
        ".grok/sessions/k 1/chat_history.jsonl",
        "{\"type\":\"user\",\"content\":\"hi "
        "grok\",\"ts\":1735776001}\n{\"type\":\"reasoning\",\"content\":\"x\"}\n"
        "{\"type\":\"assistant\",\"content\":\"yo\"}\n\xff\n{\"type\":\"user\",\"content\":\"after\"}\n");
  }

  // The index lists another session first, so a lookup or a delete has to match on sessionId and
  // not on position. The "[message_id: 4]" line belongs to the stored message but not to the
  // summary.
  void write_openclaw() {
    home_.write(".openclaw/agents/main/sessions/oc1.jsonl",
                R"({"type":"session","id":"oc1","cwd":"/w/claw","timestamp":"2025-01-03T00:00:00Z"}
{"type":"message","timestamp":"2025-01-03T00:00:01Z","message":{"role":"user","content":"hi claw\n[message_id: 4]"}}
{"type":"message","timestamp":"2025-01-03T00:00:02Z","message":{"role":"toolResult","content":"out"}}
)");
    // Ends with the closing brace and no newline. The test that adds an entry while a delete runs
    // cuts off exactly the last character, so keep it that way.
    home_.write(
        ".openclaw/agents/main/sessions/sessions.json",
        R"({"b":{"sessionId":"other","displayName":"Other"},"a":{"sessionId":"oc1","displayName":"Claw chat"}})");
  }

  /// An agent's database as OpenClaw 2026.9 keeps it (the tables and columns read here): the key's node, its
  /// current window and an earlier one, and their transcript events, one of them compressed with zstd as
  /// OpenClaw stores a long one.
  Path write_openclaw_database() {
    // The path is part of the fixture: a copy of the same database at another place is refused.
    // write_all does not call this method, so a test that wants database sessions calls it itself
    // and gets the path back for building references.
    const Path path = home_ / ".openclaw/agents/main/agent/openclaw-agent.sqlite";
    std::filesystem::create_directories(path.parent_path());
    auto db = must(sql::Connection::open(path));
    // Three windows share one key. Window oc3 is the node's current one and carries its display
    // name, oc2 is an earlier one, and the window called empty has no events and so must not be
    // listed. The created_at and updated_at numbers are tiny on purpose: listed times have to come
    // from the events' own timestamps.
    must(db.execute_batch(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE session_nodes (session_key TEXT PRIMARY KEY, current_session_id TEXT NOT NULL, "
        "entry_json TEXT NOT NULL, display_name TEXT);"
        "CREATE TABLE session_windows (session_id TEXT PRIMARY KEY, session_key TEXT NOT NULL, "
        "created_at INTEGER, updated_at INTEGER, display_name TEXT);"
        "CREATE TABLE transcript_events (session_id TEXT NOT NULL, seq INTEGER NOT NULL, event_json TEXT, "
        "created_at INTEGER NOT NULL, event_zstd BLOB, event_utf8_bytes INTEGER, PRIMARY KEY (session_id, "
        "seq));"
        "INSERT INTO session_nodes VALUES ('agent:main:main', 'oc3', '{}', 'Named in OpenClaw');"
        "INSERT INTO session_windows VALUES ('oc2', 'agent:main:main', 1, 2, NULL);"
        "INSERT INTO session_windows VALUES ('oc3', 'agent:main:main', 3, 4, NULL);"
        "INSERT INTO session_windows VALUES ('empty', 'agent:main:main', 5, 6, NULL);"
        R"(INSERT INTO transcript_events VALUES ('oc2', 0, '{"type":"session","id":"oc2","cwd":"/w/claw2","timestamp":"2025-01-04T00:00:00Z"}', 1, NULL, NULL);)"
        R"(INSERT INTO transcript_events VALUES ('oc2', 1, '{"type":"message","timestamp":"2025-01-04T00:00:01Z","message":{"role":"user","content":"earlier chat"}}', 2, NULL, NULL);)"
        R"(INSERT INTO transcript_events VALUES ('oc3', 0, '{"type":"session","id":"oc3","cwd":"/w/claw3","timestamp":"2025-01-05T00:00:00Z"}', 3, NULL, NULL);)"
        R"(INSERT INTO transcript_events VALUES ('oc3', 1, '{"type":"message","timestamp":"2025-01-05T00:00:01Z","message":{"role":"user","content":"hi from the db\n[message_id: 9]"}}', 4, NULL, NULL);)"
        // {"type":"message","timestamp":"2025-01-03T00:00:09Z","message":{"role":"assistant","content":[{"type":
        // "text","text":"long answer la la la la la la la la la la "}]}}, compressed.
        "INSERT INTO transcript_events VALUES ('oc3', 2, NULL, 5, "
        "X'28b52ffd20a46503005286151a80396de55f98fb34"
        "91d3eca20ac563360403bea150208981de036b1d9611194c2656d14854219f226f385ff3aa103ebee257d945a41837775c18"
        "9c"
        "19216007c00e016288cf4bc26f26e53ece047733f99ccbe26e02070074bc2a077aec10623501870255911ab832', 164);"
        // Bytes that are not UTF-8, and a compressed event whose recorded length is wrong.
        R"(INSERT INTO transcript_events VALUES ('oc3', 3, CAST(X'7B2274797065223A226D657373616765222C226D657373616765223A7B22726F6C65223A22746F6F6C526573756C74222C22636F6E74656E74223A226F6BFF227D7D' AS TEXT), 6, NULL, NULL);)"
        "INSERT INTO transcript_events VALUES ('oc3', 4, NULL, 7, X'28b52ffd', 999);"
        R"(INSERT INTO transcript_events VALUES ('oc3', 5, '{"type":"custom","timestamp":"2025-01-05T00:00:09Z"}', 8, NULL, NULL);)"));
    return path;
  }

  // The id and created_at columns have no declared type, so SQLite keeps each value as inserted:
  // the session id 7 stays an integer and the time 1.5 stays a real number. Neither is accepted,
  // the first as an id, the second as a time.
  void write_hermes() {
    std::filesystem::create_directories(home_ / ".hermes");
    auto db = must(sql::Connection::open(home_ / ".hermes/state.db"));
    must(db.execute_batch(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE sessions (id, title TEXT, cwd TEXT, started_at REAL, ended_at INTEGER);"
        "CREATE TABLE messages (session_id TEXT, role TEXT, content TEXT, created_at);"
        "INSERT INTO sessions VALUES ('h1', 'hermes chat', '/w/her', 1735862400.5, NULL);"
        "INSERT INTO sessions VALUES (7, 'numeric id', NULL, NULL, NULL);"
        "INSERT INTO messages VALUES ('h1', 'user', 'hi hermes', 1735862401);"
        "INSERT INTO messages VALUES ('h1', 'assistant', 'hello', 1.5);"));
    // The session h1 exists in the database as well, and must be listed once, from there. The
    // session h2 exists as a file alone, so it shows that the files are still looked at when a
    // database is present.
    home_.write(".hermes/sessions/h1.jsonl", R"({"type":"session","id":"h1"})"
                                             "\n");
    home_.write(".hermes/sessions/h2.jsonl", R"({"role":"user","content":"file session","ts":1735862300})"
                                             "\n");
  }

  // Two generations of storage side by side. The database session has an empty title, so its
  // directory has to supply one, and its times are in milliseconds.
  void write_opencode() {
    std::filesystem::create_directories(home_ / "data/opencode");
    auto db = must(sql::Connection::open(home_ / "data/opencode/opencode.db"));
    must(db.execute_batch(
        "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, time_updated "
        "INTEGER);"
        "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
        "CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
        "INSERT INTO session VALUES ('ses_db', '', '/w/app', 1735948800000, 1735948805000);"
        "INSERT INTO message VALUES ('m1', 'ses_db', 1735948801000, '{\"role\":\"user\"}');"
        "INSERT INTO part VALUES ('p1', 'm1', 'ses_db', 1, '{\"type\":\"text\",\"text\":\"hi code\"}');"
        "INSERT INTO part VALUES ('p2', 'm1', 'ses_db', 2, '{\"type\":\"tool\",\"tool\":\"bash\"}');"));
    // In file storage the pieces are joined by name: the session id names the folder under
    // message, and the message id m9 names the folder under part. These session times are in
    // seconds, while the message time is in milliseconds.
    home_.write(
        "data/opencode/storage/session/proj/ses_st.json",
        R"({"id":"ses_st","directory":"/w/store","time":{"created":1735948700,"updated":1735948710}})");
    home_.write("data/opencode/storage/message/ses_st/m9.json",
                R"({"id":"m9","role":"user","time":{"created":1735948701000}})");
    home_.write("data/opencode/storage/part/m9/p.json", R"({"type":"text","text":"stored hello"})");
  }

  // Entries form a tree through parentId. Both b and c answer a, and c comes last, so the active
  // branch is a then c, and b is a reply that was given up.
  void write_pi() {
    home_.write(".pi/agent/sessions/--w-pi--/s.jsonl",
                R"({"type":"session","id":"pi1","version":2,"cwd":"/w/pi","timestamp":"2025-01-05T00:00:00Z"}
{"type":"message","id":"a","parentId":null,"timestamp":"2025-01-05T00:00:01Z","message":{"role":"user","content":"first"}}
{"type":"message","id":"b","parentId":"a","timestamp":"2025-01-05T00:00:02Z","message":{"role":"assistant","content":"abandoned"}}
{"type":"message","id":"c","parentId":"a","timestamp":"2025-01-05T00:00:03Z","message":{"role":"assistant","content":[{"type":"toolCall","name":"read"}]}}
)");
  }

  // Leaves out the OpenClaw agent database, so after this call the OpenClaw session comes from its
  // JSON Lines file and takes its name from the index.
  void write_all() {
    write_claude();
    write_codex();
    write_gemini();
    write_grok();
    write_openclaw();
    write_hermes();
    write_opencode();
    write_pi();
  }

  TempHome home_;
  /// The handle of the deletes, under no plan: the tests of a delete made beside OpenClaw run their own.
  Files no_plan_;
};

// Flattens each message to one line, "role: content", with its tool calls at the end: text
// "Running it" with the call Bash gives "assistant: Running it [calls Bash]", and an empty text
// with calls a and b gives "assistant: [calls a, b]". Timestamps are dropped, so a test that
// checks them loads the messages itself. The result goes through must, so it suits reads that are
// expected to succeed.
std::vector<std::string> messages_of(const std::string& provider, const std::string& source) {
  std::vector<std::string> out;
  for (const SessionMessage& message : must(load_session_messages(provider, source))) {
    std::string calls;
    for (const std::string& call : message.tool_calls) calls += (calls.empty() ? "" : ", ") + call;
    // The space before the bracket depends on the content, so a message without text does not get
    // two spaces after its role.
    const std::string called =
        calls.empty() ? "" : (message.content.empty() ? "" : " ") + ("[calls " + calls + "]");
    out.push_back(message.role + ": " + message.content + called);
  }
  return out;
}

// Returns a reference into the given vector, so the vector must outlive it: keep the listing in a
// variable, or use the result within the same expression. An unknown id throws, which fails the
// test with the id in the message and spares each caller a null check.
const SessionMeta& find(const std::vector<SessionMeta>& sessions, std::string_view id) {
  for (const SessionMeta& meta : sessions)
    if (meta.session_id == id) return meta;
  throw std::runtime_error("no session " + std::string(id));
}

TEST_F(SessionStores, ListsEveryToolsSessionsNewestFirstWithoutSubAgents) {
  // Missing folders and databases are a normal state, not an error, so an empty home gives an
  // empty list.
  EXPECT_TRUE(collect_sessions().empty());
  write_all();
  const std::vector<SessionMeta> sessions = collect_sessions();
  // The whole order is compared, so an extra entry fails as surely as a missing one. That covers
  // the sub-agent logs, the Hermes row with a numeric id and the second copy of h1. For example,
  // ses_db at 1735948805 comes before ses_st at 1735948710 once both are in the same unit.
  std::vector<std::string> order;
  for (const SessionMeta& meta : sessions) order.push_back(meta.provider_id + "/" + meta.session_id);
  // Claude's and Codex's last activity are the same second: Codex comes first.
  EXPECT_THAT(order, ElementsAre("pi/pi1", "opencode/ses_db", "opencode/ses_st", "openclaw/oc1", "hermes/h1",
                                 "hermes/h2", "grokbuild/k 1", "gemini/g1", "codex/" + std::string(kCodexId),
                                 "claude/c1"));

  const SessionMeta& claude = find(sessions, "c1");
  // The slash command before it is passed over as a title.
  EXPECT_EQ(claude.title, "fix the build");
  // The last visible text is the tool's result; the hidden lines that follow it do not replace it.
  EXPECT_EQ(claude.summary, "ok");
  EXPECT_EQ(claude.project_dir, "/w/shop");
  EXPECT_EQ(claude.resume_command, "claude --resume c1");
  EXPECT_EQ(find(sessions, kCodexId).title, "add tests");
  EXPECT_EQ(find(sessions, kCodexId).resume_command, "codex resume " + std::string(kCodexId));
  EXPECT_EQ(find(sessions, "g1").resume_command, "gemini --resume g1");
  // Read from .project_root, since the chat itself names no folder.
  EXPECT_EQ(find(sessions, "g1").project_dir, "/w/gem");
  const SessionMeta& grok = find(sessions, "k 1");
  // The generated title is two spaces, which counts as absent, so the summary takes its place.
  EXPECT_EQ(grok.title, "grok work");
  // 1735776000 seconds in the file, times 1000.
  EXPECT_EQ(grok.created_at, 1735776000000);
  // An id that is not a plain name is quoted for the shell.
  EXPECT_EQ(grok.resume_command, "grok --resume 'k 1'");
  // The name in the index wins over the first message, which is still used for the summary,
  // without its message_id line.
  EXPECT_EQ(find(sessions, "oc1").title, "Claw chat");
  EXPECT_EQ(find(sessions, "oc1").summary, "hi claw");
  EXPECT_EQ(find(sessions, "oc1").resume_command, std::nullopt);
  const SessionMeta& hermes = find(sessions, "h1");
  // The stored start is 1735862400.5 seconds; the fraction is dropped before the change to
  // milliseconds. With ended_at NULL the last activity falls back to the start, and the message at
  // 1735862401 does not move it.
  EXPECT_EQ(hermes.created_at, 1735862400000);
  EXPECT_EQ(hermes.last_active_at, 1735862400000);
  // The database entry wins over the file h1.jsonl. The part after '#' is the session id, which
  // reading and deleting need in order to find the rows.
  EXPECT_EQ(hermes.source_path, "sqlite:" + (home_ / ".hermes/state.db").string() + "#h1");
  // An empty title falls back to the last part of the directory, /w/app.
  EXPECT_EQ(find(sessions, "ses_db").title, "app");
  EXPECT_EQ(find(sessions, "ses_db").resume_command, "opencode -s ses_db");
  EXPECT_EQ(find(sessions, "ses_st").summary, "stored hello");
  // This store wrote 1735948700, in seconds; listed times are in milliseconds whatever the store
  // uses.
  EXPECT_EQ(find(sessions, "ses_st").created_at, 1735948700000);
  // Pi is resumed by the log's path and not by the id pi1, so the command depends on the temporary
  // home.
  const SessionMeta& pi = find(sessions, "pi1");
  EXPECT_EQ(pi.title, "first");
  EXPECT_EQ(pi.resume_command,
            "pi --session '" + (home_ / ".pi/agent/sessions/--w-pi--/s.jsonl").string() + "'");
  // Fields without a value are left out of the JSON; they are not written as null or as empty
  // strings.
  EXPECT_EQ(write_json(to_json(SessionMeta{"x", "y"})), R"({"providerId":"x","sessionId":"y"})");
}

// A pipe, a device, a folder or a link loop with a session file's name, in every tool's folder and in place
// of the tools' databases: the listing and the messages of each return at once, and every real session stays.
TEST_F(SessionStores, AnOddFileInAnyToolsFolderHoldsNothingUp) {
  write_all();
  // Some of these paths are new names beside real sessions; others, such as state.db, opencode.db
  // and sessions.json, take the place of files that write_all made. The tool's name is kept with
  // the path because the reading below needs a provider.
  const std::pair<std::string, Path> odd[] = {
      {"claude", home_ / ".claude/projects/-w-shop/odd.jsonl"},
      {"codex", home_ / ".codex/sessions/2025/01/01/rollout-2025-01-01T10-00-00-odd.jsonl"},
      {"codex", home_ / ".codex/archived_sessions/odd.jsonl"},
      {"codex", home_ / ".codex/session_index.jsonl"},
      {"gemini", home_ / ".gemini/tmp/abc/chats/session-odd.json"},
      {"gemini", home_ / ".gemini/tmp/odd/.project_root"},
      {"grokbuild", home_ / ".grok/sessions/odd/summary.json"},
      {"grokbuild", home_ / ".grok/sessions/odd/chat_history.jsonl"},
      {"openclaw", home_ / ".openclaw/agents/main/sessions/odd.jsonl"},
      {"openclaw", home_ / ".openclaw/agents/main/sessions/sessions.json"},
      {"openclaw", home_ / ".openclaw/agents/main/agent/openclaw-agent.sqlite"},
      {"hermes", home_ / ".hermes/sessions/odd.jsonl"},
      {"hermes", home_ / ".hermes/state.db"},
      {"opencode", home_ / "data/opencode/storage/session/proj/odd.json"},
      {"opencode", home_ / "data/opencode/storage/message/ses_st/odd.json"},
      {"opencode", home_ / "data/opencode/opencode.db"},
      {"pi", home_ / ".pi/agent/sessions/--w-pi--/odd.jsonl"},
  };
  for (const OddFile kind : kOddFiles) {
    SCOPED_TRACE(odd_file_name(kind));
    for (const auto& [tool, path] : odd) plant_odd_file(path, kind);
    // Reading a pipe that nobody writes to can block for ever, and then no check placed after the
    // call would run. The time limit therefore has to be in force before the listing starts.
    const Deadline deadline(60);
    const std::vector<SessionMeta> sessions = collect_sessions();
    std::vector<std::string> ids;
    for (const SessionMeta& meta : sessions) ids.push_back(meta.session_id);
    // The sessions h1 and ses_db are missing here because their databases were replaced by odd
    // files, while h2 and ses_st come from plain files and must survive. The session oc1 also
    // stays, although its index is unreadable. Comparing as a superset leaves room for entries
    // beyond the real ones.
    const std::vector<std::string> real = {"c1", std::string(kCodexId), "g1", "k 1", "oc1", "h2", "ses_st",
                                           "pi1"};
    EXPECT_THAT(ids, testing::IsSupersetOf(real));
    EXPECT_THAT(messages_of("claude", *find(sessions, "c1").source_path), testing::SizeIs(4));
    for (const auto& [tool, path] : odd) {
      // Either an error or an empty conversation will do. What counts is that the call returns and
      // invents no messages.
      const auto messages = load_session_messages(tool, path.string());
      EXPECT_TRUE(!messages || messages->empty()) << path;
    }
  }
}

TEST_F(SessionStores, ReadsEachSessionsMessagesWithItsToolCalls) {
  write_all();
  const std::vector<SessionMeta> sessions = collect_sessions();
  // Looks the session up in the listing, so each read below uses the source string just as the
  // service gave it out.
  const auto source = [&](std::string_view id) { return *find(sessions, id).source_path; };
  // Seven log lines give four messages. The slash command is skipped as a title but still shown
  // here, and a user entry that holds a tool_result is given the role tool.
  EXPECT_THAT(messages_of("claude", source("c1")),
              ElementsAre("user: <command-name>/clear</command-name>", "user: fix the build",
                          "assistant: Running it [calls Bash]", "tool: ok"));
  // A function_call becomes an assistant message with no text, and its output becomes a tool
  // message. The session_meta line gives none.
  EXPECT_THAT(messages_of("codex", source(kCodexId)),
              ElementsAre("user: <environment_context>x</environment_context>", "user: add tests",
                          "assistant: [calls shell]", "tool: done"));
  EXPECT_THAT(messages_of("gemini", source("g1")),
              ElementsAre("user: hello gemini", "assistant: [calls a, b]"));
  // The reasoning entry is no message, and the message "after" is not returned because it follows
  // the invalid line.
  EXPECT_THAT(messages_of("grokbuild", source("k 1")), ElementsAre("user: hi grok", "assistant: yo"));
  // The message_id line stays in the conversation, although the summary drops it.
  EXPECT_THAT(messages_of("openclaw", source("oc1")),
              ElementsAre("user: hi claw\n[message_id: 4]", "tool: out"));
  // Loaded directly because messages_of drops the times. Rows come back ordered by created_at and
  // not by insertion: 1.5 sorts before 1735862401, so the reply that was inserted second is first
  // here.
  const auto hermes = must(load_session_messages("hermes", source("h1")));
  ASSERT_EQ(hermes.size(), 2u);
  // A time in seconds is made milliseconds; a real number there is no time.
  EXPECT_EQ(hermes[0].content, "hello");
  EXPECT_EQ(hermes[0].ts, std::nullopt);
  EXPECT_EQ(hermes[1].ts, 1735862401000);
  // Two part rows, one text and one tool, are joined into the one message they belong to.
  EXPECT_THAT(messages_of("opencode", source("ses_db")), ElementsAre("user: hi code [calls bash]"));
  EXPECT_THAT(messages_of("opencode", source("ses_st")), ElementsAre("user: stored hello"));
  // Only the active branch: the abandoned reply is not shown.
  EXPECT_THAT(messages_of("pi", source("pi1")), ElementsAre("user: first", "assistant: [calls read]"));
  // An unknown provider is an error and not an empty list, so a caller can tell it from a
  // conversation without messages.
  EXPECT_EQ(error_of(load_session_messages("claude-desktop", "x")), "Unsupported provider: claude-desktop");
}

TEST_F(SessionStores, InvalidBytesInAToolsDatabaseAreReplacedNotHandedOn) {
  write_hermes();
  write_opencode();
  {
    // Text columns holding bytes that are not UTF-8, as another program may store them.
    auto hermes = must(sql::Connection::open(home_ / ".hermes/state.db"));
    // SQLite does not check the encoding of a CAST from a blob to TEXT, so these values reach the
    // reader as text columns with invalid bytes in them.
    must(hermes.execute_batch(
        "INSERT INTO sessions VALUES ('h3', CAST(X'6869FF21' AS TEXT), '/w/her', 1735862500, NULL);"
        "INSERT INTO messages VALUES ('h3', 'user', CAST(X'6F6BC328' AS TEXT), 1735862501);"));
    auto opencode = must(sql::Connection::open(home_ / "data/opencode/opencode.db"));
    must(opencode.execute_batch("UPDATE session SET title = CAST(X'61FF62' AS TEXT)"));
  }
  // The connections were opened in a block of their own so that they are out of scope before the
  // service opens the same files.
  const std::vector<SessionMeta> sessions = collect_sessions();
  // Just the bad byte is replaced; the characters on both sides stay. A row with bad bytes is
  // still listed, and the rows beside it are unaffected.
  EXPECT_EQ(find(sessions, "h3").title, "hi\uFFFD!");
  EXPECT_EQ(find(sessions, "h1").title, "hermes chat");
  EXPECT_EQ(find(sessions, "ses_db").title, "a\uFFFDb");
  // Checked on the finished JSON, where a bad byte in any listed field would show, not just in the
  // titles tested above.
  EXPECT_TRUE(is_valid_utf8(write_json(to_json(sessions))));
  EXPECT_THAT(messages_of("hermes", *find(sessions, "h3").source_path), ElementsAre("user: ok\uFFFD("));
}

TEST_F(SessionStores, DeletesALogWithItsSidecarAndRefusesWhatIsNotASession) {
  write_all();
  const Path claude = home_ / ".claude/projects/-w-shop/c1.jsonl";
  // The id passed in must equal the one stored in the log. A stale or mistaken id therefore
  // deletes nothing.
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "claude", "other", claude.string())),
              HasSubstr("Claude session ID mismatch: expected other, found c1"));
  // A byte-for-byte copy with the right id, so its place is the one thing that can be wrong with
  // it.
  const Path outside = home_.write("elsewhere/c1.jsonl", home_.read(".claude/projects/-w-shop/c1.jsonl"));
  EXPECT_EQ(error_of(delete_session_by_source(no_plan_, "claude", "c1", outside.string())),
            "Session source path is outside provider roots: " + outside.string());
  // As text this path starts with the tool's root, but its two ".." steps lead from
  // .claude/projects back to the home, and so to the copy made above. Comparing prefixes without
  // resolving the path would accept it.
  const std::string escaping = (home_ / ".claude/projects/../../elsewhere/c1.jsonl").string();
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "claude", "c1", escaping)),
              HasSubstr("outside provider roots"));
  // The root itself, a folder named like a log, and "..jsonl" are not sessions.
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "claude", "projects",
                                                (home_ / ".claude/projects").string())),
              HasSubstr("outside provider roots"));
  // The inner folder makes c2.jsonl a directory with content. The name fits a log, so the kind of
  // file has to be checked as well.
  std::filesystem::create_directories(home_ / ".claude/projects/-w-shop/c2.jsonl/inner");
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "claude", "c2.jsonl",
                                                (home_ / ".claude/projects/-w-shop/c2.jsonl").string())),
              HasSubstr("Not a Claude session file"));
  // Without its extension this name is ".", so the sidecar folder would be the project folder
  // itself, with every session in it. The stored id is also ".", which rules out an id mismatch as
  // the reason for the refusal.
  home_.write(".claude/projects/-w-shop/..jsonl", R"({"sessionId":"."})");
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "claude", ".",
                                                (home_ / ".claude/projects/-w-shop/..jsonl").string())),
              HasSubstr("Not a Claude session file"));
  // The refusals so far must have left the sidecar in place; the delete that follows is the one
  // that removes it.
  EXPECT_TRUE(home_.has(".claude/projects/-w-shop/c1/subagents/notes.txt"));

  EXPECT_TRUE(must(delete_session_by_source(no_plan_, "claude", "c1", claude.string())));
  EXPECT_FALSE(home_.has(".claude/projects/-w-shop/c1.jsonl"));
  EXPECT_FALSE(home_.has(".claude/projects/-w-shop/c1"));
  EXPECT_TRUE(home_.has("elsewhere/c1.jsonl"));
  // A second delete of the same log is an error that names the path, not a quiet success.
  EXPECT_EQ(error_of(delete_session_by_source(no_plan_, "claude", "c1", claude.string())),
            "session source not found: " + claude.string());
}

// As Gemini CLI 0.72 writes a chat: a header, each message again whenever it changes, header updates, a
// rewind, and a last line it is still appending.
constexpr std::string_view kGeminiLines =
    R"({"sessionId":"g2","projectHash":"h","startTime":"2025-01-03T00:00:00Z","lastUpdated":"2025-01-03T00:00:00Z","kind":"main"}
{"id":"ctx","type":"user","content":[{"text":"<session_context>\nThis is the Gemini CLI."}]}
{"id":"u1","timestamp":"2025-01-03T00:00:01Z","type":"user","content":[{"text":"read the marker"}]}
{"$set":{"lastUpdated":"2025-01-03T00:00:01Z"}}
{"id":"a1","timestamp":"2025-01-03T00:00:02Z","type":"gemini","content":"","toolCalls":[{"name":"read_file","status":"scheduled"}]}
{"id":"a1","timestamp":"2025-01-03T00:00:02Z","type":"gemini","content":"","toolCalls":[{"name":"read_file","status":"success"}]}
{"id":"r1","type":"user","content":[{"functionResponse":{"name":"read_file"}}]}
{"id":"a2","timestamp":"2025-01-03T00:00:03Z","type":"gemini","content":"It says hi"}
{"id":"u2","type":"user","content":"taken back"}
{"id":"a3","type":"gemini","content":"gone"}
{"$rewindTo":"u2"}
{"$set":{"lastUpdated":"2025-01-03T00:00:09Z"}}
{"id":"u3","type":"user","content":"half)";

// Applied in order, the lines leave four messages. The second a1 replaces the first, so its call
// appears once; r1 holds just a function response and gives no message; the rewind to u2 removes
// u2 itself and a3 after it; and the unfinished u3 line is ignored.
TEST_F(SessionStores, ListsReadsAndDeletesGeminiChatsWrittenAsJsonLines) {
  write_gemini();
  const Path lines = home_.write(".gemini/tmp/abc/chats/session-2025-01-03T00-00-g2.jsonl", kGeminiLines);
  // A chat without a header is not one.
  home_.write(".gemini/tmp/abc/chats/session-x.jsonl", R"({"id":"u","type":"user","content":"no header"})"
                                                       "\n");
  const std::vector<SessionMeta> sessions = collect_sessions();
  // The two are g1 in the old form and g2 in the new one. The file without a header is not
  // counted.
  ASSERT_EQ(sessions.size(), 2u);
  const SessionMeta& chat = find(sessions, "g2");
  // The first user entry is the session context the tool adds itself, so the title comes from the
  // prompt after it. The context still appears among the messages.
  EXPECT_EQ(chat.title, "read the marker");
  EXPECT_EQ(chat.summary, "read the marker");
  EXPECT_EQ(chat.created_at, 1735862400000);
  // Comes from the $set line after the rewind, 00:00:09, and not from the header or the last
  // message left: 1735862400 + 9 seconds.
  EXPECT_EQ(chat.last_active_at, 1735862409000);
  EXPECT_EQ(chat.project_dir, "/w/gem");
  EXPECT_EQ(chat.source_path, lines.string());
  EXPECT_EQ(chat.resume_command, "gemini --resume g2");

  EXPECT_THAT(messages_of("gemini", lines.string()),
              ElementsAre("user: <session_context>\nThis is the Gemini CLI.", "user: read the marker",
                          "assistant: [calls read_file]", "assistant: It says hi"));

  EXPECT_EQ(error_of(delete_session_by_source(no_plan_, "gemini", "g1", lines.string())),
            "Gemini session ID mismatch: expected g1, found g2");
  const Path outside = home_.write("elsewhere/session-g2.jsonl", kGeminiLines);
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "gemini", "g2", outside.string())),
              HasSubstr("outside provider roots"));
  // Both refusals, one for the id and one for the place, must leave the chat on disk for the
  // delete below.
  EXPECT_TRUE(home_.has(".gemini/tmp/abc/chats/session-2025-01-03T00-00-g2.jsonl"));
  EXPECT_TRUE(must(delete_session_by_source(no_plan_, "gemini", "g2", lines.string())));
  EXPECT_FALSE(home_.has(".gemini/tmp/abc/chats/session-2025-01-03T00-00-g2.jsonl"));
  EXPECT_TRUE(home_.has(".gemini/tmp/abc/chats/session-1.json"));
}

// Gemini CLI changes messages it wrote by `$patch` lines: a new content, dropped messages, a new order.
TEST_F(SessionStores, ReadsAGeminiChatAsItsPatchesLeaveIt) {
  // The first patch gives a1 a new text and drops u2. Its tool call c1 carries no name, so
  // read_file has to be kept from the earlier line by matching the call's id. The second patch
  // names its message directly, without an updates list. The last one swaps u3 and a3; u1 and a1
  // are not named in it and keep their places in front.
  const Path lines = home_.write(".gemini/tmp/abc/chats/session-2025-01-03T00-00-g3.jsonl",
                                 R"({"sessionId":"g3","projectHash":"h","startTime":"2025-01-03T00:00:00Z"}
{"id":"u1","type":"user","content":[{"text":"first"}]}
{"id":"a1","type":"gemini","content":"draft","toolCalls":[{"id":"c1","name":"read_file"}]}
{"id":"u2","type":"user","content":"second"}
{"$patch":{"updates":[{"id":"a1","content":"final answer","toolCalls":[{"id":"c1","result":[]}]}],"removeIds":["u2"]}}
{"$patch":{"id":"u1","content":[{"text":"first, edited"}]}}
{"id":"u3","type":"user","content":"third"}
{"id":"a3","type":"gemini","content":"reply"}
{"$patch":{"orderIds":["a3","u3"]}}
)");
  // The title follows the edited text of u1. The reference from find points into a temporary list,
  // which lives until the end of this statement and no longer.
  EXPECT_EQ(find(collect_sessions(), "g3").title, "first, edited");
  EXPECT_THAT(messages_of("gemini", lines.string()),
              ElementsAre("user: first, edited", "assistant: final answer [calls read_file]",
                          "assistant: reply", "user: third"));
}

TEST_F(SessionStores, DeletesInEachToolsOwnWay) {
  write_all();
  const std::vector<SessionMeta> sessions = collect_sessions();
  const auto source = [&](std::string_view id) { return *find(sessions, id).source_path; };

  // Failing entries stand between and after good ones, to show that one failure does not stop the
  // batch. The last source is well formed and names the right database, but no row has its id.
  std::vector<DeleteSessionRequest> batch = {
      {"codex", std::string(kCodexId), source(kCodexId)},
      {"gemini", "wrong", source("g1")},
      {"grokbuild", "k 1", source("k 1")},
      {"openclaw", "oc1", source("oc1")},
      {"pi", "pi1", source("pi1")},
      {"hermes", "absent", "sqlite:" + (home_ / ".hermes/state.db").string() + "#absent"},
  };
  const auto results = delete_sessions(no_plan_, batch);
  // There is one result for each request, in the order of the requests, so the indexes below match
  // the batch above.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[1].error, "Gemini session ID mismatch: expected wrong, found g1");
  EXPECT_TRUE(results[2].success) << results[2].error.value_or("");
  EXPECT_TRUE(results[3].success) << results[3].error.value_or("");
  EXPECT_TRUE(results[4].success) << results[4].error.value_or("");
  // Removing no row is not a database error, yet it is still reported as a failure with a text of
  // its own.
  EXPECT_EQ(results[5].error, "Session was not deleted");
  EXPECT_TRUE(home_.has(".gemini/tmp/abc/chats/session-1.json"));
  // The whole session folder goes, not just the summary that the source names.
  EXPECT_FALSE(home_.has(".grok/sessions/k 1"));
  // Compared as text and not as parsed JSON, so the layout and key order of the rewritten index
  // count too. The entry of the deleted session is gone and the other one stays.
  EXPECT_EQ(home_.read(".openclaw/agents/main/sessions/sessions.json"),
            write_json_pretty(json(R"({"b":{"displayName":"Other","sessionId":"other"}})")));

  // OpenCode storage: only a session's own folder directly in storage/message.
  home_.write("data/opencode/storage/message/deep/ses_st/m.json", "{}");
  EXPECT_THAT(
      error_of(delete_session_by_source(no_plan_, "opencode", "ses_st",
                                        (home_ / "data/opencode/storage/message/deep/ses_st").string())),
      HasSubstr("Not an OpenCode session folder"));
  // The message folder as a whole is refused as well; deleting it would take every session's
  // messages.
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "opencode", "message",
                                                (home_ / "data/opencode/storage/message").string())),
              HasSubstr("Not an OpenCode session folder"));
  // The part folder is named after the message m9 and not after the session, so the delete has to
  // learn the message ids before the message files are gone. The session's own JSON file, in a
  // third folder, goes too.
  EXPECT_TRUE(must(delete_session_by_source(no_plan_, "opencode", "ses_st", source("ses_st"))));
  EXPECT_FALSE(home_.has("data/opencode/storage/part/m9"));
  EXPECT_FALSE(home_.has("data/opencode/storage/session/proj/ses_st.json"));
  EXPECT_TRUE(home_.has("data/opencode/storage/message/deep/ses_st/m.json"));

  // OpenCode database: only the tool's own database, and the rows of the session named.
  EXPECT_EQ(error_of(delete_session_by_source(no_plan_, "opencode", "ses_other", source("ses_db"))),
            "OpenCode SQLite session ID mismatch: expected ses_other, found ses_db");
  EXPECT_TRUE(must(delete_session_by_source(no_plan_, "opencode", "ses_db", source("ses_db"))));
  auto db = must(sql::Connection::open(home_ / "data/opencode/opencode.db"));
  // Parts are rows of their own table, so they have to be deleted along with the session. Both
  // parts belonged to ses_db, which makes the expected count 0.
  EXPECT_EQ(must(db.query_integer("SELECT COUNT(*) FROM part")), 0);
}

// OpenClaw rewrites its index while it runs: a session it adds right after the delete read the index stays,
// and the deleted one's entry goes, as the command table's laid-over plan makes the write.
TEST_F(SessionStores, AnOpenClawDeleteKeepsWhatOpenClawAddedToTheIndexSinceItsRead) {
  write_openclaw();
  // The layer and the two hooks below are set for the whole process, so each has to be taken out
  // again before the test ends.
  set_change_layer([](const Path& file) { return file_language(file) != FileLanguage::Unknown; },
                   &lay_written_over);
  const Path index = home_ / ".openclaw/agents/main/sessions/sessions.json";
  std::string unplanned;
  // Set as soon as the hook first sees the index, so the new entry is added once, even if the
  // index is read again before it is written.
  bool added = false;
  set_read_hook([&](const Path& read) {
    if (added || read.filename() != "sessions.json") return;
    added = true;
    const std::string text = home_.read(".openclaw/agents/main/sessions/sessions.json");
    // Plays the running tool: the new index is written under another name and then renamed over
    // the old one, so a reader sees either the old text or the new one, never half of it. Dropping
    // the last character removes the closing brace, so that entry c can be appended.
    home_.write(".openclaw/agents/main/sessions/sessions.json.tool-tmp",
                text.substr(0, text.size() - 1) + R"(,"c":{"sessionId":"oc9","displayName":"New"}})");
    std::filesystem::rename(index.string() + ".tool-tmp", index);
  });
  set_unplanned_write_hook([&](const Path& written) { unplanned += written.string(); });
  // Runs under the laid-over plan instead of no_plan_. The delete works from the index it read,
  // with entries a and b, but by the time of its write the file also holds c. Laying the change
  // over the current text removes a and keeps b and c; writing the text as computed would lose c.
  const auto removed = WritePlan::laid_over().run([&](Files& files) {
    return delete_session_by_source(files, "openclaw", "oc1",
                                    (home_ / ".openclaw/agents/main/sessions/oc1.jsonl").string());
  });
  // Taken out before the first assertion, because the hooks refer to local variables of this test
  // and must not outlive it, even when a check fails and ends the test early.
  set_read_hook({});
  set_unplanned_write_hook({});
  set_change_layer({}, {});
  EXPECT_TRUE(must(removed));
  // Parsed before comparing, since what matters here is which entries survive and not how the file
  // is laid out.
  EXPECT_EQ(
      json(home_.read(".openclaw/agents/main/sessions/sessions.json")),
      json(
          R"({"b":{"sessionId":"other","displayName":"Other"},"c":{"sessionId":"oc9","displayName":"New"}})"));
  EXPECT_FALSE(home_.has(".openclaw/agents/main/sessions/oc1.jsonl"));
  // The hook collects the path of each write made outside the plan, so an empty string means there
  // was none.
  EXPECT_EQ(unplanned, "") << "the index was written as given";
}

TEST_F(SessionStores, AFailedHermesMessageDeleteKeepsEveryRow) {
  write_hermes();
  const std::string source = "sqlite:" + (home_ / ".hermes/state.db").string() + "#h1";
  {
    // The connection is confined to this block so that it is gone before the service opens the
    // database for the delete.
    auto db = must(sql::Connection::open(home_ / ".hermes/state.db"));
    must(
        db.execute_batch("CREATE TRIGGER keep BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'messages "
                         "are kept'); END;"));
  }
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "hermes", "h1", source)),
              AllOf(HasSubstr("Failed to delete Hermes messages"), HasSubstr("messages are kept")));
  auto db = must(sql::Connection::open(home_ / ".hermes/state.db"));
  // The session row must still be there when its messages could not be deleted. Otherwise the
  // messages would remain without a session to list them under.
  EXPECT_EQ(must(db.query_integer("SELECT COUNT(*) FROM sessions WHERE id = 'h1'")), 1);

  // A database without a messages table still loses the session row.
  must(db.execute_batch("DROP TABLE messages;"));
  // Dropping the table also drops the trigger on it, so nothing blocks the delete now. A missing
  // messages table counts as having no messages to remove.
  EXPECT_TRUE(must(delete_session_by_source(no_plan_, "hermes", "h1", source)));
  EXPECT_EQ(must(db.query_integer("SELECT COUNT(*) FROM sessions WHERE id = 'h1'")), 0);

  // A copy of the database is not the tool's own.
  std::filesystem::copy_file(home_ / ".hermes/state.db", home_ / "copy.db");
  // Refused for its path, whatever rows the copy holds.
  EXPECT_EQ(error_of(delete_session_by_source(no_plan_, "hermes", "h1",
                                              "sqlite:" + (home_ / "copy.db").string() + "#h1")),
            "SQLite path does not match expected Hermes database");
}

// Every session the listing gives, copied outside its tool's folders (a database too), is not read from
// there: not by its own path, not through "..", not through a link inside the tool's folder.
TEST_F(SessionStores, MessagesAreReadOnlyFromTheToolsOwnFolders) {
  write_all();
  // Added so that OpenClaw sessions of both kinds, from files and from the database, go through
  // the loop.
  write_openclaw_database();
  std::set<std::string> covered;
  int n = 0;
  for (const SessionMeta& meta : collect_sessions()) {
    SCOPED_TRACE(meta.provider_id + "/" + meta.session_id);
    const std::string source = *meta.source_path;
    // Shows first that the session reads from its own place, so the failures below come from the
    // place and not from the content.
    ASSERT_TRUE(load_session_messages(meta.provider_id, source));
    covered.insert(meta.provider_id);
    const Path copy = home_ / fmt::format("elsewhere/{}", ++n);
    std::vector<std::string> outside;
    Path link;
    // A database reference is "sqlite:", then the path, then a separator and the session id.
    // Skipping 7 characters passes the prefix. OpenCode separates with a colon before the ses_ id,
    // the others with '#', searched from the end because a path may itself contain one. The
    // separator stays with the id, so each new reference is a new path plus the untouched tail.
    if (source.starts_with("sqlite:")) {
      const std::string_view rest = std::string_view(source).substr(7);
      const size_t cut = meta.provider_id == "opencode" ? rest.find(":ses_") : rest.rfind('#');
      const Path database(std::string(rest.substr(0, cut)));
      std::filesystem::create_directories(copy);
      std::filesystem::copy_file(database, copy / database.filename());
      outside.push_back("sqlite:" + (copy / database.filename()).string() + std::string(rest.substr(cut)));
      link = database.parent_path() / "linked-out";
      std::filesystem::create_directory_symlink(copy, link);
      outside.push_back("sqlite:" + (link / database.filename()).string() + std::string(rest.substr(cut)));
    } else {
      const Path path(source);
      std::filesystem::create_directories(copy.parent_path());
      // Copies the whole parent folder and not just the source, since a source may be a folder
      // itself and some sessions are read from several files beside each other.
      std::filesystem::copy(path.parent_path(), copy, std::filesystem::copy_options::recursive);
      outside.push_back((copy / path.filename()).string());
      // The same copy named from inside the tool's folder.
      const Path up = std::filesystem::relative(copy, path.parent_path());
      // The text of this path still begins inside the tool's folder, and climbs out of it later
      // through "..".
      outside.push_back((path.parent_path() / up / path.filename()).string());
      link = path.parent_path() / "linked-out";
      std::filesystem::create_directory_symlink(copy, link);
      // This path has no ".." in it; only following the link shows that it leaves the tool's
      // folder.
      outside.push_back((link / path.filename()).string());
    }
    for (const std::string& elsewhere : outside) {
      const auto read = load_session_messages(meta.provider_id, elsewhere);
      ASSERT_FALSE(read) << elsewhere << " gave " << read->size() << " messages";
      EXPECT_THAT(read.error().text(), testing::AnyOf(HasSubstr("outside"), HasSubstr("does not match")));
    }
    // Removes the link and not the folder it points to. Sessions that share a folder or a database
    // use the same link name, so a leftover would make the next symlink fail.
    std::filesystem::remove(link);
  }
  std::set<std::string> every;
  for (const SessionSource* each : session_sources()) every.emplace(each->provider_id());
  // Compares with the registered sources, so a newly added provider fails here until the fixtures
  // contain a session of its own.
  EXPECT_EQ(covered, every);
}

// A 100 GB sparse file in the place of each tool's session, and of each file a session is read from: the
// listing and the read stay within the scanners' bound, in memory and in time.
TEST_F(SessionStores, AHugeSessionFileIsRefusedWithoutBeingRead) {
  write_all();
  // The two paths differ where a session is read from several files: for Grok Build the large file
  // is the chat history while the summary is named, and for OpenCode a message or part file while
  // the session's folder is named.
  struct Planted {
    std::string provider;
    Path file;    ///< the sparse file
    Path source;  ///< what the window names
  };
  const Planted planted[] = {
      {"claude", ".claude/projects/-w-big/big.jsonl", ".claude/projects/-w-big/big.jsonl"},
      {"codex", ".codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-big.jsonl",
       ".codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-big.jsonl"},
      {"gemini", ".gemini/tmp/abc/chats/session-big.json", ".gemini/tmp/abc/chats/session-big.json"},
      {"grokbuild", ".grok/sessions/k 1/chat_history.jsonl", ".grok/sessions/k 1/summary.json"},
      {"openclaw", ".openclaw/agents/main/sessions/big.jsonl", ".openclaw/agents/main/sessions/big.jsonl"},
      {"hermes", ".hermes/sessions/big.jsonl", ".hermes/sessions/big.jsonl"},
      {"opencode", "data/opencode/storage/message/ses_st/m9.json", "data/opencode/storage/message/ses_st"},
      {"opencode", "data/opencode/storage/part/m9/p.json", "data/opencode/storage/message/ses_st"},
      {"pi", ".pi/agent/sessions/--w-pi--/big.jsonl", ".pi/agent/sessions/--w-pi--/big.jsonl"},
  };
  std::set<std::string> covered;
  for (const Planted& each : planted) {
    std::filesystem::create_directories((home_ / each.file).parent_path());
    // An empty file is written first, which also clears the real files planted over, and is then
    // extended to 100 shifted left by 30 bits, 107374182400 bytes. The wide type matters: that
    // number does not fit in 32 bits. No data is written, so on a file system with sparse files it
    // takes almost no space.
    std::filesystem::resize_file(home_.write(each.file, ""), std::uintmax_t{100} << 30);
  }
  // Runs the work and checks its time and its growth in memory. The 5 seconds are checked after
  // the work returns; the deadline is there for work that does not return, and its scope ends
  // before the checks. Memory is measured from a point just before the work, so each call is
  // judged by itself.
  const auto bounded = [](const std::function<void()>& work) {
    const PeakMemory memory;
    const auto started = std::chrono::steady_clock::now();
    {
      const Deadline deadline(60);
      work();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LT(memory.growth_mib(), 64);
  };
  // Each source is scanned separately, so a failure names the tool and one tool's memory is not
  // counted against another. The scan's result is dropped; this part is about cost.
  for (const SessionSource* each : session_sources()) {
    SCOPED_TRACE(each->provider_id());
    bounded([&] { (void)each->scan(); });
  }
  for (const Planted& each : planted) {
    SCOPED_TRACE(each.file.string());
    covered.insert(each.provider);
    bounded([&] {
      const auto read = load_session_messages(each.provider, (home_ / each.source).string());
      if (each.provider == "opencode") {
        // A message or part file that cannot be read is passed over.
        EXPECT_TRUE(read && read->empty());
      } else {
        // The Pi alternative is accepted because its reader reports a session it cannot take in
        // words of its own.
        EXPECT_THAT(error_of(read),
                    testing::AnyOf(HasSubstr("safety limit"), HasSubstr("Invalid Pi session")));
      }
    });
  }
  std::set<std::string> every;
  for (const SessionSource* each : session_sources()) every.emplace(each->provider_id());
  EXPECT_EQ(covered, every);
}

// OpenClaw 2026.9 keeps its sessions in each agent's database; the JSON Lines files of older versions are
// still read, except where the database holds the same session now.
TEST_F(SessionStores, ListsAndReadsOpenClawSessionsFromItsAgentDatabase) {
  write_openclaw();
  const Path database = write_openclaw_database();
  // The same id as a window in the database, with another folder. The database must win, which the
  // project folder /w/claw3 further down confirms.
  home_.write(".openclaw/agents/main/sessions/oc3.jsonl",
              R"({"type":"session","id":"oc3","cwd":"/w/retained"})"
              "\n");
  const std::vector<SessionMeta> sessions = collect_sessions();
  std::vector<std::string> ids;
  for (const SessionMeta& meta : sessions) ids.push_back(meta.session_id);
  // The window without events is absent, oc3 appears once despite its file, and oc1, which exists
  // as a file alone, is still listed.
  EXPECT_THAT(ids, ElementsAre("oc3", "oc2", "oc1"));

  {
    // Another agent's database of a schema without the session tables: its transcripts still list.
    const Path other = home_ / ".openclaw/agents/other/agent/openclaw-agent.sqlite";
    std::filesystem::create_directories(other.parent_path());
    auto db = must(sql::Connection::open(other));
    // Neither the node nor the window table exists here, so the session has to be put together
    // from its events, with the title from the first user message. There is no session header
    // event either.
    must(db.execute_batch(
        "CREATE TABLE transcript_events (session_id TEXT, seq INTEGER, event_json TEXT, created_at INTEGER, "
        "event_zstd BLOB, event_utf8_bytes INTEGER);"
        R"(INSERT INTO transcript_events VALUES ('oc9', 0, '{"type":"message","timestamp":"2025-01-06T00:00:00Z","message":{"role":"user","content":"other agent"}}', 1, NULL, NULL);)"));
  }
  EXPECT_EQ(find(collect_sessions(), "oc9").title, "other agent");
  const SessionMeta& current = find(sessions, "oc3");
  const std::string reference = "sqlite:" + database.string() + "#oc3";
  EXPECT_EQ(current.source_path, reference);
  // The key's name belongs to its current window alone.
  EXPECT_EQ(current.title, "Named in OpenClaw");
  EXPECT_EQ(current.summary, "hi from the db");
  EXPECT_EQ(current.project_dir, "/w/claw3");
  // Taken from the header event, 2025-01-05T00:00:00Z, and not from the window row, whose
  // created_at is 3.
  EXPECT_EQ(current.created_at, 1736035200000);
  // Nine seconds later than the start. The time comes from the last event, of type custom, which
  // gives no message but still counts as activity.
  EXPECT_EQ(current.last_active_at, 1736035209000);
  EXPECT_EQ(current.resume_command, std::nullopt);
  // An earlier window does not inherit the key's name, so its first message serves as the title.
  EXPECT_EQ(find(sessions, "oc2").title, "earlier chat");
  EXPECT_EQ(find(sessions, "oc1").title, "Claw chat");

  // Six rows give three messages: the header and the custom event are none, and the compressed
  // event with the wrong length is left out without failing the read. The bad byte in the tool's
  // output is replaced, as in the other databases.
  EXPECT_THAT(messages_of("openclaw", reference),
              ElementsAre("user: hi from the db\n[message_id: 9]",
                          "assistant: long answer la la la la la la la la la la ", "tool: ok\uFFFD"));
  EXPECT_TRUE(is_valid_utf8(write_json(to_json(sessions))));
  // Only an OpenClaw agent's database is read.
  std::filesystem::copy_file(database, home_ / "copy.sqlite");
  // The id after '#' is right and the copy is a real agent database, so the refusal rests on the
  // path.
  EXPECT_THAT(
      error_of(load_session_messages("openclaw", "sqlite:" + (home_ / "copy.sqlite").string() + "#oc3")),
      HasSubstr("does not match an OpenClaw agent database"));

  // OpenClaw may be writing its database: its sessions are deleted there, not here.
  EXPECT_THAT(error_of(delete_session_by_source(no_plan_, "openclaw", "oc3", reference)),
              HasSubstr("delete it in OpenClaw"));
  auto db = must(sql::Connection::open(database));
  // All six events of oc3 are still there, the two unreadable as messages included, so the refusal
  // came before any row was touched.
  EXPECT_EQ(must(db.query_integer("SELECT COUNT(*) FROM transcript_events WHERE session_id = 'oc3'")), 6);
  // A session kept as a file can still be deleted while a database exists beside it.
  EXPECT_TRUE(
      must(delete_session_by_source(no_plan_, "openclaw", "oc1", *find(sessions, "oc1").source_path)));
}

TEST_F(SessionStores, AGrokBuildSummaryThatDoesNotReadAsItsRecordIsNotListed) {
  // The accepted cases mark the limits: info may be an array read by position, null counts as
  // absent, and unknown keys are ignored. The others repeat a known key or give it a value of the
  // wrong type, and each of these turns the whole summary down instead of just the field.
  const std::pair<const char*, bool> cases[] = {
      {R"({"info":{"id":"s"},"session_summary":"work"})", true},
      {R"({"info":["s","/w"],"generated_title":null,"extra":{"x":1}})", true},
      {R"({"info":{"id":"s"},"session_summary":"a","session_summary":"b"})", false},
      {R"({"info":{"id":"s","id":"t"}})", false},
      {R"({"info":{"id":"s"},"info":{"id":"t"}})", false},
      {R"({"info":{"id":"s"},"session_summary":7})", false},
      {R"({"info":{"id":"s"},"generated_title":["t"]})", false},
      {R"({"info":{"id":"s","cwd":false}})", false},
      {R"({"info":{"id":1}})", false},
  };
  for (const auto& [text, listed] : cases) {
    SCOPED_TRACE(text);
    // Each case overwrites the same file, so the listing sees one summary at a time and no result
    // carries over from the case before.
    home_.write(".grok/sessions/s/summary.json", text);
    std::vector<std::string> ids;
    for (const SessionMeta& meta : collect_sessions()) ids.push_back(meta.session_id);
    EXPECT_EQ(std::ranges::find(ids, "s") != ids.end(), listed);
  }
}

// Spaces and a tab count as empty, so the command is judged by what is left after trimming and not
// by its length.
TEST_F(SessionStores, EmptyResumeCommandIsRefused) {
  EXPECT_EQ(error_of(launch_resume_terminal("  \t", std::nullopt)), "Resume command is empty");
}

}  // namespace
}  // namespace quilvane::test
