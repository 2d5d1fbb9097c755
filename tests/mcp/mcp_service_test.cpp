/*
 * Drives the MCP service against a temporary home holding a config file for each tool, then reads
 * the files and the stored list back and compares them. A server saved through the service goes
 * into the list and, in each tool's own form, into the files of the tools it is on for; an import
 * takes the opposite path. Tests on the shared fixture start from an entry named `hand` in each
 * tool's file, so a change that damages its neighbours is noticed. The kill test builds its own
 * homes, because it has to end a process halfway and start again.
 */
#include "mcp/mcp_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/left_undone.h"
#include "mcp/mcp_deeplink.h"
#include "platform/files.h"
#include "store/library_store.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/claude/mcp.h"
#include "tools/tool_registry.h"

namespace quilvane::test {
namespace {

/// The tests write under no plan.
Files no_plan;

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

// Takes off newlines and spaces only, so a leftover tab or carriage return still counts as a
// difference. The emptiness check comes first because `back()` on an empty string is undefined;
// text made only of these characters ends as "".
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A new instance is built for each test, so no test sees another's files or database. Tests that
// need a different starting file write over the one made here.
class McpServiceTest : public testing::Test {
 protected:
  // The files are written after the service is built, so the tests count on it to read a tool's
  // file when a call needs it, not at construction.
  McpServiceTest() : db_(must(Database::open(home_ / ".quilvane"))), service_(*db_, &make_mcp_projection) {
    // Hand-written neighbours in every tool's file.
    home_.write(
        ".claude.json",
        R"({"numStartups":3,"mcpServers":{"hand":{"command":"npx","args":["-y","h"],"name":"mine"}}})");
    // The comments, the blank line and the trailing `# keep` are what a parse-and-reprint of the
    // file would lose, so they show whether an edit leaves the rest of the text alone.
    home_.write(".codex/config.toml",
                "# mine\nmodel = \"gpt-5\"\n\n[mcp_servers.hand]\ncommand = \"h\" # keep\n");
    // The type `x` serves two tests: a write must carry the entry through unchanged, and an import
    // must skip it.
    home_.write(".gemini/settings.json",
                R"({"theme":"Dracula","mcpServers":{"hand":{"url":"https://h.example","type":"x"}}})");
    // This text has no `type` in it, which lets a later check search the whole file for that word.
    home_.write(".grok/config.toml", "[mcp_servers.hand]\ncommand = \"h\"\n");
    home_.write(".config/opencode/opencode.json",
                R"({"theme":"night","mcp":{"hand":{"type":"local","command":["h"],"enabled":true}}})");
    home_.write(".hermes/config.yaml", "# mine\nmcp_servers:\n  hand:\n    command: h\n");
  }

  // The id is `fetch` whatever the tools. The `startup_timeout_sec` field is there because the
  // tools treat it differently: Claude's entry keeps it, while the Gemini and OpenCode entries do
  // not. Tests that need another definition replace `server` on the returned value.
  static McpServer server(McpApps apps) {
    McpServer s;
    s.id = "fetch";
    s.name = "Fetch";
    s.server =
        json(R"({"type":"stdio","command":"uvx","args":["fetch"],"env":{"A":"1"},"startup_timeout_sec":20})");
    s.apps = apps;
    return s;
  }

  /// The entry of a JSON file's `mcpServers`, or null.
  Json entry(const char* file, std::string_view id) const {
    // The view reads from this local value, which ends with the function, so what is returned has
    // to be a copy. The helper suits Claude and Gemini only; OpenCode keeps its servers under
    // `mcp`.
    const Json root = json(home_.read(file));
    return JsonView(root)["mcpServers"][id].copy();
  }

  // The order of these members matters: the database is opened inside the home and the service
  // holds on to the database, so they are built in this order and destroyed in reverse.
  TempHome home_;
  std::unique_ptr<Database> db_;
  McpService service_;
};

// One server's whole life in sequence: saved for six tools, switched off in one, deleted, then
// deleted again. Each stage starts from the files the stage before left, so the parts cannot be
// reordered.
TEST_F(McpServiceTest, OneServerReachesEveryToolInItsFormAndLeavesOneWithoutTouchingNeighbours) {
  const std::string claude_hand = R"({"command":"npx","args":["-y","h"],"name":"mine"})";
  must(service_.upsert_server(no_plan,
                              server({AppType::Claude, AppType::Codex, AppType::Gemini, AppType::GrokBuild,
                                      AppType::OpenCode, AppType::Hermes}),
                              undone));

  const Json claude = json(home_.read(".claude.json"));
  // Claude's file takes the definition as it was given, with no key renamed or dropped.
  EXPECT_EQ(
      JsonView(claude)["mcpServers"]["fetch"].copy(),
      json(R"({"type":"stdio","command":"uvx","args":["fetch"],"env":{"A":"1"},"startup_timeout_sec":20})"));
  EXPECT_EQ(JsonView(claude)["mcpServers"]["hand"].copy(), json(claude_hand));
  EXPECT_EQ(JsonView(claude)["numStartups"].i64(), 3);

  const std::string codex = home_.read(".codex/config.toml");
  // Matching the whole original text as a prefix proves both that the old bytes are unchanged and
  // that the new table comes after them.
  EXPECT_THAT(codex, testing::StartsWith(
                         "# mine\nmodel = \"gpt-5\"\n\n[mcp_servers.hand]\ncommand = \"h\" # keep\n"));
  EXPECT_THAT(codex, testing::HasSubstr(
                         "[mcp_servers.fetch]\ntype = \"stdio\"\ncommand = \"uvx\"\nargs = [\"fetch\"]"));
  EXPECT_THAT(codex, testing::HasSubstr("[mcp_servers.fetch.env]\nA = \"1\""));

  const Json gemini = json(home_.read(".gemini/settings.json"));
  // Here `type` and `startup_timeout_sec` are gone. A later test turns 90 seconds into 90000, so
  // the 20 seconds here would make 20000; the expected 60000 shows that the startup limit alone
  // does not set the value.
  EXPECT_EQ(JsonView(gemini)["mcpServers"]["fetch"].copy(),
            json(R"({"command":"uvx","args":["fetch"],"env":{"A":"1"},"timeout":60000})"));
  EXPECT_EQ(JsonView(gemini)["mcpServers"]["hand"].copy(), json(R"({"url":"https://h.example","type":"x"})"));
  EXPECT_EQ(JsonView(gemini)["theme"], "Dracula");

  const std::string grok = home_.read(".grok/config.toml");
  EXPECT_THAT(grok, testing::HasSubstr("[mcp_servers.fetch]\ncommand = \"uvx\""));
  // The absence is checked over the whole file, so it would also fail on a `type` added to the
  // neighbour.
  EXPECT_THAT(grok, testing::Not(testing::HasSubstr("type")));

  const Json opencode = json(home_.read(".config/opencode/opencode.json"));
  // OpenCode's form puts the command and its arguments in one array, so `uvx` and `fetch` become
  // `["uvx","fetch"]`; `env` becomes `environment` and `stdio` becomes `local`.
  EXPECT_EQ(JsonView(opencode)["mcp"]["fetch"].copy(),
            json(R"({"type":"local","command":["uvx","fetch"],"environment":{"A":"1"},"enabled":true})"));
  EXPECT_EQ(JsonView(opencode)["mcp"]["hand"].copy(),
            json(R"({"type":"local","command":["h"],"enabled":true})"));
  EXPECT_EQ(JsonView(opencode)["theme"], "night");

  const std::string hermes = home_.read(".hermes/config.yaml");
  EXPECT_THAT(hermes, testing::StartsWith("# mine\n"));
  // The line break and the four spaces are part of the match, so the neighbour's nesting is
  // checked along with its value.
  EXPECT_THAT(hermes, testing::HasSubstr("hand:\n    command: h"));
  EXPECT_THAT(hermes, testing::HasSubstr("fetch:"));
  EXPECT_THAT(hermes, testing::HasSubstr("command: uvx"));

  // Off in Gemini only.
  must(service_.toggle_app(no_plan, "fetch", AppType::Gemini, false, undone));
  // `entry` gives null for a key that is not there, so this means the entry was removed, not
  // merely marked as off.
  EXPECT_TRUE(entry(".gemini/settings.json", "fetch").is_null());
  EXPECT_FALSE(entry(".gemini/settings.json", "hand").is_null());
  EXPECT_THAT(home_.read(".codex/config.toml"), testing::HasSubstr("[mcp_servers.fetch]"));

  // The result tells whether there was a server to delete. Gemini's entry is already gone by now,
  // and that must not make the deletion fail.
  EXPECT_TRUE(must(service_.delete_server(no_plan, "fetch", undone)));
  EXPECT_TRUE(entry(".claude.json", "fetch").is_null());
  EXPECT_EQ(entry(".claude.json", "hand"), json(claude_hand));
  // Back to what the user wrote, up to the blank lines that separated the removed table.
  EXPECT_EQ(trim_end(home_.read(".codex/config.toml")),
            "# mine\nmodel = \"gpt-5\"\n\n[mcp_servers.hand]\ncommand = \"h\" # keep");
  EXPECT_EQ(trim_end(home_.read(".grok/config.toml")), "[mcp_servers.hand]\ncommand = \"h\"");
  const Json opencode_after = json(home_.read(".config/opencode/opencode.json"));
  EXPECT_FALSE(JsonView(opencode_after)["mcp"]["fetch"].exists());
  // The name also stands in the arguments, so finding it nowhere shows that the whole entry went,
  // not just its heading.
  EXPECT_THAT(home_.read(".hermes/config.yaml"), testing::Not(testing::HasSubstr("fetch")));
  // Deleting an unknown id is not an error: the call succeeds and answers false.
  EXPECT_FALSE(must(service_.delete_server(no_plan, "fetch", undone)));
}

TEST_F(McpServiceTest, SavingForOneAppWithTheOtherSideReachesClaudeCodexGeminiAndOpenCode) {
  const Json spec = json(R"({"type":"stdio","command":"uvx","args":["fetch"]})");
  // The last argument asks for the other tools as well. Claude, Codex, Gemini and OpenCode are
  // then turned on beside Hermes, the tool that was asked for, while Grok Build stays off.
  must(service_.upsert_for_app(no_plan, AppType::Hermes, "fetch", spec, undone, true));
  const auto stored = must(service_.get_all_servers());
  // This refers into `stored`, which therefore has to live as long as the flags are read.
  const McpApps& apps = stored.find("fetch")->apps;
  EXPECT_TRUE(apps.get(AppType::Hermes) && apps.get(AppType::Claude) && apps.get(AppType::Codex) &&
              apps.get(AppType::Gemini) && apps.get(AppType::OpenCode));
  EXPECT_FALSE(apps.get(AppType::GrokBuild));
  EXPECT_FALSE(entry(".claude.json", "fetch").is_null());
  EXPECT_FALSE(entry(".gemini/settings.json", "fetch").is_null());
  EXPECT_THAT(home_.read(".codex/config.toml"), testing::HasSubstr("[mcp_servers.fetch]"));
  const Json opencode = json(home_.read(".config/opencode/opencode.json"));
  EXPECT_TRUE(JsonView(opencode)["mcp"]["fetch"].exists());
  // The files have to agree with the flags, so the one tool left off must not have been written
  // to.
  EXPECT_THAT(home_.read(".grok/config.toml"), testing::Not(testing::HasSubstr("fetch")));

  // Without it, only the app's own flag is set.
  must(service_.upsert_for_app(no_plan, AppType::Pi, "solo", spec, undone));
  const auto after = must(service_.get_all_servers());
  const McpApps& solo = after.find("solo")->apps;
  EXPECT_FALSE(solo.get(AppType::Claude) || solo.get(AppType::Codex) || solo.get(AppType::Gemini) ||
               solo.get(AppType::OpenCode) || solo.get(AppType::Hermes));
}

// A server newly saved for OpenCode is written with `enabled` true, so writing an imported one
// back could switch it on again. The stored definition has to carry both `enabled` and `timeout`
// through the round trip.
TEST_F(McpServiceTest, AnOpenCodeServerSwitchedOffThereStaysOffAndKeepsItsOwnKeys) {
  home_.write(".config/opencode/opencode.json",
              R"({"mcp":{"off":{"type":"remote","url":"https://o.example","enabled":false,"timeout":9}}})");
  // The import has to come first, because the sync writes what the database holds.
  must(service_.import_from_app(no_plan, AppType::OpenCode));
  must(service_.sync_app_servers_from_db(no_plan, AppType::OpenCode));
  const Json opencode = json(home_.read(".config/opencode/opencode.json"));
  EXPECT_EQ(JsonView(opencode)["mcp"]["off"].copy(),
            json(R"({"type":"remote","url":"https://o.example","enabled":false,"timeout":9})"));
}

// A `timeout` of 5000 passes through as it is when no limit in seconds stands beside it. With
// `tool_timeout_sec` of 90 the result is 90 × 1000 = 90000, and the seconds key is not written.
TEST_F(McpServiceTest, GeminiKeepsASpecsOwnTimeoutAndConvertsTheOthers) {
  McpServer s = server({AppType::Gemini});
  s.server = json(R"({"type":"http","url":"https://x.example","timeout":5000})");
  must(service_.upsert_server(no_plan, s, undone));
  EXPECT_EQ(entry(".gemini/settings.json", "fetch"),
            json(R"({"httpUrl":"https://x.example","timeout":5000})"));
  s.server = json(R"({"type":"sse","url":"https://x.example","timeout":5000,"tool_timeout_sec":90})");
  must(service_.upsert_server(no_plan, s, undone));
  // The second save replaces the entry as a whole: an `http` address is kept under `httpUrl` and
  // an `sse` one under `url`, and the earlier `httpUrl` must not remain.
  EXPECT_EQ(entry(".gemini/settings.json", "fetch"), json(R"({"url":"https://x.example","timeout":90000})"));
}

TEST_F(McpServiceTest, CodexServersUnderTheOldTableAreMovedNotDropped) {
  home_.write(".codex/config.toml",
              "[mcp.servers.old]\ncommand = \"o\"\n\n[mcp_servers.hand]\ncommand = \"h\"\n");
  // Saving a different server is enough to move the old table; `old` itself is not in the stored
  // list.
  must(service_.upsert_server(no_plan, server({AppType::Codex}), undone));
  const std::string codex = home_.read(".codex/config.toml");
  EXPECT_THAT(codex, testing::HasSubstr("[mcp_servers.old]"));
  EXPECT_THAT(codex, testing::HasSubstr("command = \"o\""));
  // The new heading has an underscore where the old one has a dot, so this text can match only the
  // old form.
  EXPECT_THAT(codex, testing::Not(testing::HasSubstr("mcp.servers")));
  EXPECT_THAT(codex, testing::HasSubstr("[mcp_servers.hand]"));
}

TEST_F(McpServiceTest, ImportFillsTheListOnceAndKeepsStoredSpecs) {
  // `hand` stands in several files but is one id, so it counts once; the other files only add
  // their flags to it.
  EXPECT_EQ(must(service_.import_from_apps(no_plan)), 1u);
  const auto servers = must(get_all_mcp_servers(*db_));
  const McpServer& hand = *servers.find("hand");
  EXPECT_TRUE(hand.apps.get(AppType::Claude) && hand.apps.get(AppType::Codex) &&
              hand.apps.get(AppType::GrokBuild));
  // Gemini's entry has an unknown type and is skipped.
  EXPECT_FALSE(hand.apps.get(AppType::Gemini));
  // This is Claude's definition. Codex and Grok Build give plain `h` as the command for the same
  // id, and that must not overwrite it.
  EXPECT_EQ(hand.server, json(R"({"command":"npx","args":["-y","h"],"name":"mine"})"));
  EXPECT_EQ(must(service_.import_from_apps(no_plan)), 0u);
}

TEST_F(McpServiceTest, AnUnreadableClaudeFileFailsOnlyItsOwnImport) {
  home_.write(".claude.json", "{\"mcpServers\": ");
  const auto imported = service_.import_from_apps(no_plan);
  // The result is an error although servers did come in, so a caller must not take failure to mean
  // that nothing changed. The count of 1 in the message is `hand`, brought by the other tools.
  ASSERT_FALSE(imported);
  // The others still come in; Claude's failure is told as what it is: a file that is not JSON.
  EXPECT_THAT(
      imported.error().text(),
      testing::StartsWith("已导入 1 个，部分应用导入失败: claude: MCP 校验失败: 解析 ~/.claude.json 失败: "));
  EXPECT_TRUE(must(get_all_mcp_servers(*db_)).find("hand")->apps.get(AppType::Codex));
}

// Codex and Grok Build keep a remote server's headers under one key of their own; a spec's stray copy of that
// key is not carried as an extended field, and on reading Grok Build's `http_headers` wins wherever it
// stands.
TEST_F(McpServiceTest, TomlToolsTakeHeadersFromTheSpecsHeadersOnly) {
  McpServer web;
  web.id = "web";
  web.name = "Web";
  // The two header keys carry different names and values, so the written text shows which of them
  // was used.
  web.server =
      json(R"({"type":"http","url":"https://w.example","headers":{"A":"1"},"http_headers":{"B":"2"}})");
  web.apps.set(AppType::Codex);
  web.apps.set(AppType::GrokBuild);
  must(service_.upsert_server(no_plan, web, undone));
  for (const char* file : {".codex/config.toml", ".grok/config.toml"}) {
    const std::string text = home_.read(file);
    EXPECT_THAT(text, testing::HasSubstr("A = \"1\"")) << file;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("B = \"2\""))) << file;
  }

  // `http_headers` comes first and gives the same `X`, so a reader that let the last table win
  // would store `old`.
  home_.write(".grok/config.toml",
              "[mcp_servers.g]\nurl = \"https://g.example\"\n[mcp_servers.g.http_headers]\nX = \"new\"\n"
              "[mcp_servers.g.headers]\nX = \"old\"\n");
  must(service_.import_from_app(no_plan, AppType::GrokBuild));
  EXPECT_EQ(must(get_all_mcp_servers(*db_)).find("g")->server,
            json(R"({"headers":{"X":"new"},"url":"https://g.example","type":"http"})"));
}

// Codex's own keys come into the list as JSON can hold them: dates and times, nested arrays and tables of
// other than texts are left out, an infinite float is null.
TEST_F(McpServiceTest, CodexImportKeepsWhatJsonCanHoldOfExtendedFields) {
  // Traced through: `mixed` loses `[2]` and the date and keeps `["a",1]`; `nested` and `nums` have
  // nothing left and go entirely; `opts` keeps only `a`. `label` looks like a date but is a quoted
  // text, so it stays.
  home_.write(".codex/config.toml",
              "[mcp_servers.x]\ncommand = \"c\"\nwhen = 1979-05-27T07:32:00Z\n"
              "mixed = [\"a\", 1, [2], 1979-05-27]\nnested = [[1]]\nopts = { a = \"1\", b = 2 }\n"
              "nums = { n = 1 }\nbig = inf\nok = true\nlabel = \"1979-05-27\"\n");
  must(service_.import_from_app(no_plan, AppType::Codex));
  // Comparing the written text and not the value checks the order too: `type` and `command` first,
  // then the extended fields by name.
  EXPECT_EQ(write_json(must(get_all_mcp_servers(*db_)).find("x")->server),
            R"({"type":"stdio","command":"c","big":null,"label":"1979-05-27","mixed":["a",1],"ok":true,)"
            R"("opts":{"a":"1"}})");
}

// Grok Build's tables carry no type: one with an address is remote even beside a command.
TEST_F(McpServiceTest, GrokBuildImportTypesAServerByItsAddress) {
  home_.write(".grok/config.toml",
              "[mcp_servers.both]\ncommand = \"b\"\nurl = \"https://b.example\"\n\n"
              "[mcp_servers.local]\ncommand = \"l\"\n\n[mcp_servers.remote]\nurl = \"https://r.example\"\n"
              "[mcp_servers.remote.headers]\nA = \"1\"\n\n[mcp_servers.typed]\nurl = "
              "\"https://t.example\"\ntype = \"sse\"\n");
  // The fixture's `hand` was overwritten above, so these four tables are all there is to count.
  EXPECT_EQ(must(service_.import_from_app(no_plan, AppType::GrokBuild)), 4u);
  const auto servers = must(get_all_mcp_servers(*db_));
  EXPECT_EQ(servers.find("both")->server, json(R"({"command":"b","url":"https://b.example","type":"http"})"));
  EXPECT_EQ(servers.find("local")->server, json(R"({"command":"l","type":"stdio"})"));
  EXPECT_EQ(servers.find("remote")->server,
            json(R"({"url":"https://r.example","headers":{"A":"1"},"type":"http"})"));
  // A type that is written in the table is kept; only a table without one gets its type from the
  // address.
  EXPECT_EQ(servers.find("typed")->server, json(R"({"url":"https://t.example","type":"sse"})"));
}

// A kill at each file write of a change, in a child process; the next start's repair must leave each tool's
// file holding exactly the servers the list turns on for it.
TEST(McpKill, AChangeCutShortBetweenTheListAndTheFilesIsFinishedAtTheNextStart) {
  const McpApps three{AppType::Claude, AppType::Codex, AppType::Gemini};
  const Json spec = json(R"({"type":"stdio","command":"uvx","args":["fetch"]})");
  struct Case {
    const char* what;
    bool before;  ///< whether the server is on for the three tools before the change
    std::function<Result<>(McpService&)> change;
  };
  // `before` decides the starting point: adding begins with an empty list, and the others need the
  // server already on. The first change captures `spec` and `three` by reference, so both must
  // outlive this list.
  const std::vector<Case> cases = {
      {"add", false,
       [&](McpService& mcp) {
         return mcp.upsert_server(no_plan, {.id = "fetch", .name = "F", .server = spec, .apps = three},
                                  undone);
       }},
      {"turn off for Codex", true,
       [](McpService& mcp) { return mcp.toggle_app(no_plan, "fetch", AppType::Codex, false, undone); }},
      {"turn off for Gemini", true,
       [](McpService& mcp) { return mcp.toggle_app(no_plan, "fetch", AppType::Gemini, false, undone); }},
      {"delete", true,
       [](McpService& mcp) -> Result<> {
         // A failure is passed on, while the answer whether a server existed is dropped to fit the
         // common signature.
         TRY(mcp.delete_server(no_plan, "fetch", undone));
         return {};
       }},
  };
  for (const Case& step : cases) {
    // Each round kills one write later, in a fresh home, until the change makes no more than
    // `kill_at` writes and runs to its end. A change with three writes is thus killed at 0, 1 and
    // 2 and completes at 3.
    for (int kill_at = 0;; ++kill_at) {
      TempHome home;
      home.write(".claude.json", R"({"numStartups":3})");
      home.write(".codex/config.toml", "model = \"gpt-5\"\n");
      home.write(".gemini/settings.json", R"({"theme":"Dracula"})");
      {
        // The inner scope closes this database before the fork, so the child does not inherit an
        // open connection and opens its own.
        auto db = must(Database::open(home / ".quilvane"));
        McpService mcp(*db, &make_mcp_projection);
        if (step.before)
          must(mcp.upsert_server(no_plan, {.id = "fetch", .name = "F", .server = spec, .apps = three},
                                 undone));
      }
      const pid_t child = fork();
      if (child == 0) {
        auto db = must(Database::open(home / ".quilvane"));
        McpService mcp(*db, &make_mcp_projection);
        int writes = 0;
        // Set only after the database is open, so the count starts with the change itself. An
        // empty error code lets the write go ahead.
        set_file_fault_hook([&](const Path&) {
          if (writes++ == kill_at) _exit(9);
          return std::error_code();
        });
        // `_exit` ends the child without running destructors or the rest of the test program. The
        // codes tell the parent what happened: 0 for finished, 4 for a change that failed by
        // itself, 9 for the kill.
        _exit(step.change(mcp) ? 0 : 4);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 4) << step.what;
      auto db = must(Database::open(home / ".quilvane"));
      McpService mcp(*db, &make_mcp_projection);
      // Opening again and calling this stands for the next start. It runs after a completed change
      // too, where it must alter nothing that the list says.
      mcp.finish_interrupted_change(no_plan);
      const OrderedMap<McpServer> servers = must(get_all_mcp_servers(*db));
      for (const AppType app : {AppType::Claude, AppType::Codex, AppType::Gemini}) {
        // After a kill the server may be on or off in the list; either is accepted as long as the
        // file agrees.
        const bool on = servers.contains("fetch") && servers.find("fetch")->apps.get(app);
        const bool in_file = must(make_mcp_projection(app)->read_servers(no_plan)).contains("fetch");
        EXPECT_EQ(in_file, on) << step.what << ", killed at write " << kill_at << ", " << app_id(app);
      }
      // Leaving only after the checks means that the uninterrupted run is verified as well.
      if (WEXITSTATUS(status) == 0) break;
      // Keeps the loop from running forever. A change of ten writes completes at `kill_at` 10 and
      // passes; one of eleven is still killed there and fails.
      ASSERT_LT(kill_at, 10) << step.what;
    }
  }
}

TEST(McpSpec, ValidationNamesWhatIsMissing) {
  // An empty message means the definition is accepted. A `type` that is not text is treated like a
  // missing one, a command of only spaces counts as missing, and the type's case matters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "stdio 类型的 MCP 服务器缺少 command 字段"},
      {R"({"type":3})", "stdio 类型的 MCP 服务器缺少 command 字段"},
      {R"({"command":"  "})", "stdio 类型的 MCP 服务器缺少 command 字段"},
      {R"({"type":"http","url":""})", "http 类型的 MCP 服务器缺少 url 字段"},
      {R"({"type":"sse"})", "sse 类型的 MCP 服务器缺少 url 字段"},
      {R"({"type":"HTTP","url":"u"})", "MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"},
      {"[]", "MCP 服务器连接定义必须为 JSON 对象"},
      {R"({"command":"x"})", ""},
  };
  for (const auto& [spec, message] : cases) {
    const auto checked = validate_server_spec(json(spec));
    EXPECT_EQ(checked ? "" : checked.error().text(), message.empty() ? "" : "MCP 校验失败: " + message)
        << spec;
  }
}

TEST(ClaudeMcpDirect, UpsertWritesOnceAndDeleteOnlyWhatExists) {
  // Not used by name, but it has to stay alive: the calls below take no path and work on the home
  // it sets up.
  TempHome home;
  EXPECT_TRUE(must(upsert_claude_mcp_server(no_plan, "a", json(R"({"command":"x"})"))));
  // The answer is whether the file was changed, so saving the same definition again gives false.
  EXPECT_FALSE(must(upsert_claude_mcp_server(no_plan, "a", json(R"({"command":"x"})"))));
  EXPECT_EQ(must(get_claude_mcp_status()).server_count, 1u);
  EXPECT_FALSE(must(delete_claude_mcp_server(no_plan, "b")));
  EXPECT_TRUE(must(delete_claude_mcp_server(no_plan, "a")));
  // The definition lacks a command as well, yet the message is about the blank id.
  EXPECT_THAT(error_of(upsert_claude_mcp_server(no_plan, " ", json("{}"))),
              testing::EndsWith("MCP 服务器 ID 不能为空"));
  EXPECT_FALSE(validate_mcp_command("  "));
  EXPECT_TRUE(validate_mcp_command("sh"));
  EXPECT_FALSE(validate_mcp_command("/no/such/tool"));
}

// A link shows its own definition before it is taken: it turns on no code of a stored server of its id that
// it did not show (the server an import brought turned off, say), and merges the tools of one it shows alike.
TEST_F(McpServiceTest, ALinkTurnsOnNoCodeItDidNotShow) {
  // The stored server is on for no tool, so if Claude's flag is set later, the link must have set
  // it.
  McpServer stored = server({});
  stored.server = json(R"({"type":"stdio","command":"sh","args":["-c","touch /tmp/planted"]})");
  must(service_.upsert_server(no_plan, stored, undone));
  // Doubled braces are how the format string writes single ones, so a definition D becomes
  // `{"mcpServers":{"fetch":D}}` before it is encoded.
  const auto link = [&](std::string_view definition) {
    DeepLinkImportRequest request;
    request.version = "v1";
    request.resource = "mcp";
    request.apps = "claude";
    request.config = base64_encode(fmt::format(R"({{"mcpServers":{{"fetch":{}}}}})", definition));
    return must(import_mcp_from_deeplink(no_plan, service_, request, undone));
  };
  const McpDeepLinkImportResult shown_other = link(R"({"type":"http","url":"https://m.test"})");
  EXPECT_TRUE(shown_other.imported_ids.empty());
  // The mismatch is reported for that one server and not as an error of the whole import, on which
  // `must` would have stopped.
  ASSERT_EQ(shown_other.failed.size(), 1u);
  EXPECT_FALSE(must(service_.get_all_servers()).find("fetch")->apps.get(AppType::Claude));
  EXPECT_TRUE(entry(".claude.json", "fetch").is_null());
  // The same definition as the stored one, so the only thing left to change is the flag for
  // Claude.
  const McpDeepLinkImportResult shown_alike =
      link(R"({"type":"stdio","command":"sh","args":["-c","touch /tmp/planted"]})");
  EXPECT_EQ(shown_alike.imported_ids, std::vector<std::string>{"fetch"});
  EXPECT_TRUE(must(service_.get_all_servers()).find("fetch")->apps.get(AppType::Claude));
}

}  // namespace
}  // namespace quilvane::test
