#include <fstream>

#include "codex_fixture.h"
#include "live/codex/codex_history_rewrite.h"
#include "live/codex/codex_history_unify.h"
#include "platform/files.h"
#include "store/sqlite.h"

namespace quilvane::test {
namespace {

Files no_plan;

constexpr std::string_view kSessionDir = ".codex/sessions/2025/01/02";

std::string meta_line(std::string_view id, std::string_view bucket) {
  return fmt::format(R"({{"type":"session_meta","payload":{{"id":"{}","model_provider":"{}","cwd":"/w"}}}})",
                     id, bucket);
}

Path session(const TempHome& home, std::string_view name, std::string_view content) {
  return home.write(Path(kSessionDir) / name, content);
}

void make_state_db(const Path& path, std::vector<std::pair<std::string, std::string>> rows) {
  std::filesystem::create_directories(path.parent_path());
  sql::Connection connection = must(sql::Connection::open(path));
  must(connection.execute_batch(
      "CREATE TABLE threads (id TEXT PRIMARY KEY, model_provider TEXT, title TEXT)"));
  for (const auto& [id, bucket] : rows)
    must(connection.execute("INSERT INTO threads VALUES (?1, ?2, 't')", id, bucket));
}

std::map<std::string, std::string> state_rows(const Path& path) {
  sql::Connection connection = must(sql::Connection::open(path));
  sql::Statement statement = must(connection.prepare("SELECT id, model_provider FROM threads ORDER BY id"));
  std::map<std::string, std::string> out;
  while (must(statement.step())) out[must(statement.text(0))] = must(statement.text(1));
  return out;
}

TEST(CodexHistoryRewrite, RewritesOnlyMatchingMetaLinesAndKeepsEveryLineEnd) {
  const TempHome home;
  const std::string text = meta_line("a", "deepseek") + "\r\n" +
                           R"({"type":"message","text":"\"session_meta\" \"model_provider\""})" + "\n" +
                           meta_line("b", "OpenRouter") + "\r\n" + meta_line("c", "deepseek");
  const Path file = session(home, "rollout-1.jsonl", text);
  session(home, "rollout-2.jsonl", "");
  session(home, "rollout-3.jsonl",
          R"({"type":"message"})"
          "\n");
  home.write(".codex/sessions/notes.json", meta_line("d", "deepseek"));
  const Path run = home / "run";

  EXPECT_EQ(must(migrate_codex_session_files(no_plan, home / ".codex", {"deepseek", "openrouter"}, run)), 1u);
  EXPECT_EQ(home.read(Path(kSessionDir) / "rollout-1.jsonl"),
            meta_line("a", "custom") + "\n" +
                R"({"type":"message","text":"\"session_meta\" \"model_provider\""})" + "\n" +
                meta_line("b", "OpenRouter") + "\r\n" + meta_line("c", "custom"));
  EXPECT_EQ(home.read(Path("run/jsonl/sessions/2025/01/02/rollout-1.jsonl")), text);
  EXPECT_FALSE(home.has("run/jsonl/sessions/2025/01/02/rollout-2.jsonl"));
  EXPECT_EQ(home.read(".codex/sessions/notes.json"), meta_line("d", "deepseek"));
  (void)file;

  // Back again: only the listed conversation, and only from "custom".
  EXPECT_EQ(must(restore_codex_session_files(no_plan, home / ".codex", {"c"}, home / "run2")), 1u);
  EXPECT_THAT(home.read(Path(kSessionDir) / "rollout-1.jsonl"), testing::EndsWith(meta_line("c", "openai")));
  EXPECT_THAT(home.read(Path(kSessionDir) / "rollout-1.jsonl"),
              testing::StartsWith(meta_line("a", "custom")));
}

TEST(CodexHistoryRewrite, AFileCodexWroteToMeanwhileIsNotOverwritten) {
  const TempHome home;
  const Path file = session(home, "rollout-1.jsonl", meta_line("a", "openai") + "\n");
  set_file_fault_hook([&](const Path& target) {
    if (target.filename() == "rollout-1.jsonl" && target != file)
      std::ofstream(file, std::ios::app) << "{}\n";
    return std::error_code();
  });
  const auto moved = migrate_codex_session_files(no_plan, home / ".codex", {"openai"}, home / "run");
  set_file_fault_hook(nullptr);
  EXPECT_EQ(error_of(moved), "Codex session file changed during migration: " + path_text(file));
  EXPECT_EQ(home.read(Path(kSessionDir) / "rollout-1.jsonl"), meta_line("a", "openai") + "\n{}\n");
}

TEST(CodexHistoryRewrite, MovesStateRowsInEveryCandidateDatabaseWithACopyFirst) {
  const TempHome home;
  const Path inside = home / ".codex/state_5.sqlite";
  const Path outside = home / "elsewhere/state_5.sqlite";
  make_state_db(inside, {{"1", "deepseek"}, {"2", "openai"}, {"3", "kimi"}});
  make_state_db(outside, {{"4", "kimi"}});
  home.write(".codex/config.toml", fmt::format("sqlite_home = '{}'\n", path_text(outside.parent_path())));
  const Path run = home / "run";

  EXPECT_EQ(must(migrate_codex_state_db_providers(no_plan, home / ".codex", {"deepseek", "kimi"}, run)), 3u);
  EXPECT_EQ(state_rows(inside),
            (std::map<std::string, std::string>{{"1", "custom"}, {"2", "openai"}, {"3", "custom"}}));
  EXPECT_EQ(state_rows(outside), (std::map<std::string, std::string>{{"4", "custom"}}));
  EXPECT_EQ(state_rows(run / "state/state_5.sqlite").at("1"), "deepseek");
  const auto external = collect_sqlite_files(run / "state/external");
  ASSERT_EQ(external.size(), 1u);
  EXPECT_THAT(external[0].filename().string(), testing::MatchesRegex("[0-9a-f]{16}-state_5\\.sqlite"));

  // A database without threads, and nothing left to move: no rows and no new copy.
  std::filesystem::remove(outside);
  must(sql::Connection::open(outside));
  EXPECT_EQ(must(migrate_codex_state_db_providers(no_plan, home / ".codex", {"deepseek"}, home / "run2")),
            0u);
  EXPECT_FALSE(path_exists(home / "run2"));
}

TEST(CodexHistoryRewrite, RestoresRowsInChunksOfFiveHundred) {
  const TempHome home;
  std::vector<std::pair<std::string, std::string>> rows;
  CodexIdSet ids;
  for (int i = 0; i < 1201; ++i) {
    rows.emplace_back(fmt::format("id-{:04}", i), "custom");
    ids.insert(fmt::format("id-{:04}", i));
  }
  rows.emplace_back("new", "custom");
  make_state_db(home / ".codex/state_5.sqlite", rows);
  EXPECT_EQ(must(restore_codex_state_db_providers(no_plan, home / ".codex", "", ids, home / "run")), 1201u);
  const auto after = state_rows(home / ".codex/state_5.sqlite");
  EXPECT_EQ(after.at("id-1200"), "openai");
  EXPECT_EQ(after.at("new"), "custom");
  EXPECT_EQ(sql_placeholders(3), "?, ?, ?");
}

TEST(CodexHistoryRewrite, RecognisesSessionLogPaths) {
  const Path dir = "/h/.codex";
  const std::string name = "rollout-2025-01-02T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_TRUE(is_codex_session_rollout_path(dir, "/h/.codex/sessions/2025/01/02/" + name + ".jsonl"));
  EXPECT_TRUE(is_codex_session_rollout_path(dir, "C:\\other\\archived_sessions\\" + name + ".jsonl"));
  EXPECT_FALSE(is_codex_session_rollout_path(dir, "/h/.codex/sessions/" + name + ".json"));
  EXPECT_FALSE(is_codex_session_rollout_path(dir, "/h/.codex/sessions/rollout-2025-01-02.jsonl"));
  EXPECT_FALSE(is_codex_session_rollout_path(dir, "/h/.codex/logs/" + name + ".jsonl"));
}

struct UnifyTest : testing::Test {
  TempHome home;
  Path state = home / ".codex/state_5.sqlite";

  void SetUp() override {
    home.write(".codex/config.toml", "model_provider = \" custom \"\n");
    session(home, "rollout-old.jsonl", meta_line("old", "openai") + "\n");
    session(home, "rollout-third.jsonl", meta_line("third", "deepseek") + "\n");
    make_state_db(state, {{"old", "openai"}, {"third", "deepseek"}});
  }
};

TEST_F(UnifyTest, RunsOnlyWhenAskedAndLiveIsUnified) {
  EXPECT_EQ(must(run_codex_history_unify_migration(no_plan)).status, "unify_toggle_off");
  set_codex_switches(true, false);
  EXPECT_EQ(must(run_codex_history_unify_migration(no_plan)).status, "stock_migration_not_requested");
  set_codex_switches(true, false, true);
  home.write(".codex/config.toml", "model_provider = \"Custom\"\n");
  EXPECT_EQ(must(run_codex_history_unify_migration(no_plan)).status, "live_not_unified");
  std::filesystem::remove(home / ".codex/config.toml");
  EXPECT_EQ(must(run_codex_history_unify_migration(no_plan)).status, "live_not_unified");
  EXPECT_EQ(state_rows(state).at("old"), "openai");
  EXPECT_FALSE(path_exists(codex_unify_backup_root()));
}

TEST_F(UnifyTest, MovesTheOfficialHistoryAndTheRestoreBringsItBack) {
  set_codex_switches(true, false, true);
  const CodexHistoryMigrationReport report = must(run_codex_history_unify_migration(no_plan));
  EXPECT_EQ(report.status, std::nullopt);
  EXPECT_EQ(report.source_ids, std::vector<std::string>{"openai"});
  EXPECT_EQ(report.files, 1u);
  EXPECT_EQ(report.rows, 1u);
  EXPECT_EQ(state_rows(state),
            (std::map<std::string, std::string>{{"old", "custom"}, {"third", "deepseek"}}));
  EXPECT_THAT(home.read(Path(kSessionDir) / "rollout-old.jsonl"), testing::HasSubstr("\"custom\""));
  EXPECT_EQ(must(run_codex_history_unify_migration(no_plan)).status, "already_migrated");
  EXPECT_TRUE(codex_unify_backup_exists(no_plan));

  // A conversation started while unified stays where it is.
  session(home, "rollout-new.jsonl", meta_line("new", "custom") + "\n");
  {
    sql::Connection connection = must(sql::Connection::open(state));
    must(connection.execute("INSERT INTO threads VALUES ('new', 'custom', 't')"));
  }

  EXPECT_EQ(must(run_codex_history_unify_restore(no_plan)).skipped_reason, "unify_toggle_on");
  set_codex_switches(false, false);
  const CodexUnifyRestoreReport restored = must(run_codex_history_unify_restore(no_plan));
  EXPECT_EQ(write_json(to_json(restored)), R"({"restoredJsonlFiles":1,"restoredStateRows":1})");
  EXPECT_EQ(state_rows(state), (std::map<std::string, std::string>{
                                   {"new", "custom"}, {"old", "openai"}, {"third", "deepseek"}}));
  EXPECT_EQ(home.read(Path(kSessionDir) / "rollout-old.jsonl"), meta_line("old", "openai") + "\n");
  EXPECT_EQ(home.read(Path(kSessionDir) / "rollout-new.jsonl"), meta_line("new", "custom") + "\n");
  EXPECT_EQ(must(run_codex_history_unify_restore(no_plan)).skipped_reason, "nothing_to_restore");
}

TEST_F(UnifyTest, BackupsOfAnotherCodexDirectoryAreNotUsed) {
  EXPECT_FALSE(codex_unify_backup_exists(no_plan));
  EXPECT_EQ(must(run_codex_history_unify_restore(no_plan)).skipped_reason, "no_backup_ledger");
  const Path run = codex_unify_backup_root() / "20250102_103000";
  home.write(run / "jsonl/sessions/x.jsonl", meta_line("old", "openai") + "\n");
  home.write(run / "meta.json", R"({"codexConfigDir":"/somewhere/else"})");
  EXPECT_FALSE(codex_unify_backup_exists(no_plan));
  EXPECT_EQ(must(run_codex_history_unify_restore(no_plan)).skipped_reason, "no_backup_ledger");
  // Without meta.json a run folder counts for every directory.
  std::filesystem::remove(run / "meta.json");
  EXPECT_TRUE(codex_unify_backup_exists(no_plan));
  EXPECT_EQ(must(run_codex_history_unify_restore(no_plan)).skipped_reason, "nothing_to_restore");
}

TEST_F(UnifyTest, TurningTheToggleOffMeanwhileRecordsNothing) {
  set_codex_switches(true, false, true);
  // The toggle goes off while the files are being moved.
  set_file_fault_hook([](const Path& target) {
    if (target.filename() == "rollout-old.jsonl" && target.string().contains("backups"))
      set_codex_switches(false, false);
    return std::error_code();
  });
  const CodexHistoryMigrationReport report = must(run_codex_history_unify_migration(no_plan));
  set_file_fault_hook(nullptr);
  EXPECT_EQ(report.status, "toggle_disabled_during_migration");
  EXPECT_EQ(state_rows(state).at("old"), "custom");
  EXPECT_FALSE(settings_store().get_app_settings().local_migrations.has_value());
}

}  // namespace
}  // namespace quilvane::test
