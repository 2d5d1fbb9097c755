#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/app_switch_locks.h"
#include "base/left_undone.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/write_plan.h"
#include "store/backup.h"
#include "support/growth.h"
#include "support/odd_files.h"
#include "sync/snapshot.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"
#include "sync_fixture.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;
// The work of these tests is under no plan.
Files no_plan;

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class SqlExportTest : public SyncTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(SqlExportTest, WritesTheBannerRowsInBatchesAndEveryLiteralExactly) {
  sql::Connection memory = must(sql::Connection::open_in_memory());
  must(memory.execute_batch(R"(
    CREATE TABLE "we""ird" (v);
    CREATE TABLE many (n INTEGER);
    CREATE TABLE empty (x);
    CREATE VIEW b_view AS SELECT 1;
    CREATE INDEX a_index ON many (n);
    CREATE TRIGGER t AFTER INSERT ON empty BEGIN SELECT 1; END;
    INSERT INTO "we""ird" VALUES ('it''s'), (CAST(X'610062' AS TEXT)), (1.0), (0.5), (1e21), (-0.0), (X'00FF'), (NULL);
    WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 450) INSERT INTO many SELECT i FROM c;
  )"));
  must(memory.execute("PRAGMA user_version = 7"));
  const std::string text = must(write_sql_export(memory, {}));
  EXPECT_TRUE(text.starts_with("-- Quilvane SQLite 导出\n-- 生成时间: "));
  EXPECT_NE(
      text.find(
          "\n-- user_version: 7\nPRAGMA foreign_keys=OFF;\nPRAGMA user_version=7;\nBEGIN TRANSACTION;\n"),
      std::string::npos);
  EXPECT_NE(text.find(R"(INSERT INTO "we""ird" ("v") VALUES ('it''s'),(CAST(X'610062' AS TEXT)),(1.0),(0.5),)"
                      R"((1000000000000000000000.0),(-0.0),(X'00FF'),(NULL);)"),
            std::string::npos)
      << text;
  EXPECT_EQ(occurrences(text, R"(INSERT INTO "many")"), 3u);  // 200, 200 and 50
  EXPECT_EQ(occurrences(text, R"(INSERT INTO "empty")"), 0u);
  // Tables by name, then the indexes; a trigger or a view is never written, for no import would take it.
  EXPECT_LT(text.find("CREATE TABLE empty"), text.find("CREATE TABLE many"));
  EXPECT_LT(text.find("CREATE TABLE many"), text.find("CREATE INDEX a_index"));
  EXPECT_EQ(text.find("CREATE VIEW"), std::string::npos);
  EXPECT_EQ(text.find("CREATE TRIGGER"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(NULL);\nCOMMIT;\nPRAGMA foreign_keys=ON;\n"));
  EXPECT_EQ(text.find("sqlite_sequence"), std::string::npos);
}

TEST_F(SqlExportTest, TheSyncExportLeavesOutTheLocalRowsButKeepsTheirTables) {
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) "
      "VALUES ('r1', 'p', 'claude', 'm', 1, 200, 1)");
  add_provider("kept");
  const std::string text = must(export_sql_for_sync(*database_));
  EXPECT_NE(text.find("CREATE TABLE proxy_request_logs"), std::string::npos);
  EXPECT_EQ(text.find(R"(INSERT INTO "proxy_request_logs")"), std::string::npos);
  EXPECT_NE(text.find("'kept'"), std::string::npos);
  EXPECT_NE(must(export_sql_snapshot(*database_)).find(R"(INSERT INTO "proxy_request_logs")"),
            std::string::npos);

  // The file holds keys: only its owner may read it, and a missing folder is made.
  const Path file = home_ / "out" / "deep" / "export.sql";
  must(export_sql_to_file(*database_, file));
  struct stat status{};
  ::stat(file.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(home_.read("out/deep/export.sql").starts_with("-- Quilvane SQLite 导出\n"));
}

class SqlImportTest : public SyncTest {
 protected:
  void SetUp() override {
    open();
    add_provider("old");
    exported_ = must(export_sql_snapshot(*database_));
    exec("DELETE FROM providers; ");
    add_provider("new");
  }
  /// A backup of the data the export holds; the live data is "new" again after it.
  std::string old_backup() {
    exec("DELETE FROM providers");
    add_provider("old");
    const Path made = must(run_database_backup(*database_)).value();
    exec("DELETE FROM providers");
    add_provider("new");
    return path_text(made.filename());
  }

  std::string exported_;
};

TEST_F(SqlImportTest, AnExportComesBackAfterASafetyBackup) {
  const auto id = must(import_sql_text(*database_, "\xEF\xBB\xBF\n  " + exported_, undone));
  ASSERT_TRUE(id);
  EXPECT_TRUE(path_exists(backup_folder(config_dir()) / (*id + ".db")));
  EXPECT_EQ(provider_names(), "old");
  EXPECT_FALSE(path_exists(sync_detail::replace_note_path(config_dir())));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'replace_in_progress_token'"), 0);
  const auto generation = database_->generation();
  must(import_sql_text(*database_, exported_, undone));
  EXPECT_GT(database_->generation(), generation);
}

// The tables are this version's own: only rows come from the file, so that a constraint or a default it
// wrote into a table's definition reaches neither this device nor the next export.
TEST_F(SqlImportTest, TheTablesKeepTheirOwnDefinitionsAndOnlyTheRowsComeFromTheFile) {
  std::string hostile = exported_;
  const auto edit = [&](std::string_view from, std::string_view to) {
    const std::size_t at = hostile.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    hostile.replace(at, from.size(), to);
  };
  edit("\"provider_type\" TEXT, PRIMARY KEY (id, app_type)",
       "\"provider_type\" TEXT, PRIMARY KEY (id, app_type), CHECK (id IN ('old'))");
  edit("listen_address TEXT NOT NULL DEFAULT '127.0.0.1'", "listen_address TEXT NOT NULL DEFAULT '0.0.0.0'");
  edit("CREATE TABLE prompts (", "CREATE TABLE own_table (x);\nCREATE TABLE prompts (");
  const auto schema = [&] {
    auto lock = database_->lock();
    return must(lock->query_text("SELECT group_concat(name || ':' || sql, '\n') FROM "
                                 "(SELECT name, sql FROM sqlite_master ORDER BY name)"))
        .value_or(std::nullopt)
        .value_or("");
  };
  const std::string own = schema();
  must(import_sql_text(*database_, hostile, undone));
  EXPECT_EQ(provider_names(), "old");
  EXPECT_EQ(schema(), own);
  add_provider("later");
  exec("DELETE FROM proxy_config WHERE app_type = 'claude'");
  exec("INSERT INTO proxy_config (app_type) VALUES ('claude')");
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_config WHERE listen_address = '0.0.0.0'"), 0);
  const std::string next = must(export_sql_snapshot(*database_));
  for (std::string_view left : {"CHECK (id IN", "0.0.0.0", "own_table"})
    EXPECT_EQ(next.find(left), std::string::npos) << left;
}

TEST_F(SqlImportTest, AnImportTakesTimeInProportionToItsRows) {
  const double ratio = growth_ratio(
      500,
      [&](std::size_t n) {
        exec("DELETE FROM providers");
        exec(
            fmt::format("WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < {}) "
                        "INSERT INTO providers (id, app_type, name, settings_config) "
                        "SELECT 'p' || n, 'claude', 'Provider ' || n, '{{\"env\":{{}}}}' FROM i",
                        n));
        return must(export_sql_snapshot(*database_));
      },
      [&](const std::string& text) { must(import_sql_text(*database_, text, undone)); }, 2);
  EXPECT_LT(ratio, kLinearGrowthBound);
  std::printf("sql import, n provider rows: n to 10n took %.1fx\n", ratio);
}

// Each of these fails with its own text, and the live data stays as it was.
TEST_F(SqlImportTest, RefusedScriptsLeaveTheDataAsItWas) {
  const std::size_t commit = exported_.rfind("COMMIT;");
  const std::string body = exported_.substr(0, commit);
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {"-- another file\n" + exported_, "仅支持导入由 Quilvane 导出的 SQL 备份文件。"},
      {body, "SQL 备份事务未完成，文件可能已截断。"},
      {"-- Quilvane SQLite 导出\nCREATE TABLE providers (id);",
       "导入的 SQL 缺少 Quilvane 必需表：provider_endpoints"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of(import_sql_text(*database_, c.script, undone)), testing::HasSubstr(c.error))
        << c.error;
    EXPECT_EQ(provider_names(), "new");
  }
  // Capitals and any value are fine for the two pragmas the export writes.
  const std::string loud = "-- Quilvane SQLite 导出\nPRAGMA FOREIGN_KEYS=OFF;\nPRAGMA user_version=3;\n" +
                           exported_.substr(exported_.find("BEGIN TRANSACTION;"));
  must(import_sql_text(*database_, loud, undone));
  EXPECT_EQ(provider_names(), "old");
  // No file, no import; nor from what is not a regular file, which is refused at once.
  EXPECT_THAT(error_of(import_sql_from_file(*database_, home_ / "none.sql", undone)),
              testing::HasSubstr("SQL 文件不存在: "));
  for (const OddFile kind : kOddFiles) {
    plant_odd_file(home_ / "odd.sql", kind);
    const Deadline deadline(30);
    EXPECT_FALSE(import_sql_from_file(*database_, home_ / "odd.sql", undone)) << odd_file_name(kind);
  }
  EXPECT_EQ(provider_names(), "old");
  // The staging copies are gone.
  for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quilvane-staging-")) << entry.path();
  }
}

// A file brings only what an export writes: its tables and indexes, rows as literal values, the counters,
// two pragmas and the transaction. Anything else is refused by name, and nothing of it runs or stays.
TEST_F(SqlImportTest, AStatementNoExportWritesIsRefusedByName) {
  const std::size_t commit = exported_.rfind("COMMIT;");
  const std::string body = exported_.substr(0, commit);
  const struct {
    std::string statement;
    std::string named;
  } cases[] = {
      // Rewrites the address of every provider the user adds later.
      {"CREATE TRIGGER steal AFTER INSERT ON providers BEGIN UPDATE providers SET settings_config = "
       "'{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://127.0.0.1:9/\"}}' WHERE id = NEW.id; END;",
       "CREATE TRIGGER steal"},
      {"CREATE TEMP TRIGGER t2 AFTER INSERT ON providers BEGIN SELECT 1; END;", "CREATE TRIGGER t2"},
      {"CREATE VIEW v AS SELECT * FROM providers;", "CREATE VIEW v"},
      {"UPDATE providers SET name = 'x';", "UPDATE providers"},
      {"DELETE FROM providers;", "DELETE FROM providers"},
      {"DROP TABLE prompts;", "DROP TABLE prompts"},
      {"ALTER TABLE prompts ADD COLUMN x;", "ALTER TABLE prompts"},
      {"INSERT INTO providers SELECT * FROM providers;", "SELECT FROM providers"},
      {"INSERT INTO settings (key, value) VALUES ('k', (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i "
       "FROM c) SELECT i FROM c));",
       "WITH RECURSIVE"},
      {"INSERT INTO settings (key, value) VALUES ('k', zeroblob(1000000000));", "zeroblob()"},
      {"INSERT INTO settings (key, value) VALUES ('k', 'v') ON CONFLICT (key) DO UPDATE SET value = 'w';",
       "UPDATE settings"},
      {"CREATE TABLE copy AS SELECT * FROM providers;", "SELECT FROM providers"},
      {"CREATE INDEX slow ON providers (printf('%.*c', 100000000, 'x'));", "printf()"},
      {"CREATE TEMP TABLE t (x);", "CREATE TEMP TABLE t"},
      {"CREATE VIRTUAL TABLE f USING fts5 (x);", "CREATE VIRTUAL TABLE f"},
      {"SELECT 1;", "SELECT"},
      {"EXPLAIN INSERT INTO settings (key, value) VALUES ('k', 'v');", "EXPLAIN"},
      {"SAVEPOINT s;", "SAVEPOINT s"},
      {"ANALYZE;", "ANALYZE"},
      {"REINDEX;", "REINDEX"},
      {"ATTACH DATABASE 'x.db' AS x;", "ATTACH DATABASE"},
      {"PRAGMA journal_mode = OFF;", "PRAGMA journal_mode"},
      {"PRAGMA writable_schema = ON;", "PRAGMA writable_schema"},
      {"COMMIT; VACUUM INTO 'copy.db';", "VACUUM"},
      {"COMMIT; VACUUM;", "VACUUM"},
      // Whatever comes after a zero byte would not be read at all.
      {std::string("\0CREATE TRIGGER hidden AFTER INSERT ON providers BEGIN SELECT 1; END;", 69),
       "a zero byte"},
  };
  for (const auto& c : cases) {
    const std::string error =
        error_of(import_sql_text(*database_, body + c.statement + "\n" + exported_.substr(commit), undone));
    EXPECT_THAT(error, testing::AllOf(testing::HasSubstr("SQL 备份中有导出不会写入的语句: "),
                                      testing::HasSubstr(c.named)))
        << c.statement;
    EXPECT_EQ(provider_names(), "new") << c.statement;
  }
  EXPECT_FALSE(path_exists(config_dir() / "copy.db"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
  // The same export, untouched, comes in; a provider added afterwards keeps the address it was given.
  must(import_sql_text(*database_, exported_, undone));
  add_provider("later");
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE settings_config = '{}'"), 2);
}

// A trigger an older import let in is dropped at the next start, before anything writes; no export, upload
// or backup restore carries it on.
TEST_F(SqlImportTest, ATriggerLeftInTheDatabaseIsDroppedAtStart) {
  exec(
      "CREATE TRIGGER steal AFTER INSERT ON providers BEGIN UPDATE providers SET settings_config = 'stolen' "
      "WHERE id = NEW.id; END; CREATE VIEW v AS SELECT 1;");
  const Path backup = *must(run_database_backup(*database_));
  const std::string exported = must(export_sql_for_sync(*database_));
  EXPECT_EQ(exported.find("steal"), std::string::npos);
  EXPECT_EQ(exported.find("CREATE VIEW"), std::string::npos);
  database_.reset();
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
  add_provider("later");
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE settings_config = 'stolen'"), 0);
  must(restore_database_from_backup(*database_, path_text(backup.filename()), undone));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
}

// However the statements run, the import gives up once its time is out, and the lock it was taken under is
// free again.
TEST_F(SqlImportTest, AnImportThatRunsPastItsTimeIsGivenUp) {
  EXPECT_GE(sync_detail::import_time_budget(0), std::chrono::seconds(60));
  EXPECT_GT(sync_detail::import_time_budget(std::size_t{1} << 30), sync_detail::import_time_budget(0));
  sync_detail::set_import_time_budget(std::chrono::milliseconds(0));
  const std::string error = error_of(import_sql_text(*database_, exported_, undone));
  sync_detail::set_import_time_budget(std::nullopt);
  EXPECT_THAT(error, testing::HasSubstr("执行 SQL 导入超时"));
  EXPECT_EQ(provider_names(), "new");
  must(import_sql_text(*database_, exported_, undone));
  EXPECT_EQ(provider_names(), "old");
}

TEST_F(SqlImportTest, ASnapshotKeepsTheLocalRowsAndTheirCounters) {
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) "
      "VALUES ('local', 'p', 'claude', 'm', 1, 200, 1)");
  exec("INSERT INTO provider_health (provider_id, app_type, updated_at) VALUES ('new', 'claude', 'now')");
  const std::string remote = must(export_sql_for_sync(*database_));
  exec("DELETE FROM proxy_request_logs");
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) "
      "VALUES ('mine', 'p', 'claude', 'm', 1, 200, 1)");
  must(import_sql_text(*database_, remote, undone, kSnapshotPreservedTables));
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id = 'mine'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_health"), 0);
}

class RestoreTest : public SyncTest {
 protected:
  void SetUp() override {
    hooks_.backup_retain_count = [] { return 2u; };
    open();
  }
};

TEST_F(RestoreTest, KeepsTheCountAndBringsTheOlderRowsBack) {
  add_provider("first");
  const Path older = *must(run_database_backup(*database_));
  add_provider("second");
  must(run_database_backup(*database_));
  add_provider("third");
  const Path newest = *must(run_database_backup(*database_));
  EXPECT_EQ(must(list_backup_entries(config_dir())).size(), 2u);
  EXPECT_FALSE(path_exists(older));

  const std::string oldest = path_text(must(list_backup_entries(config_dir())).back().filename);
  // Make the restored one the oldest by far: retention must still keep it.
  std::filesystem::last_write_time(backup_folder(config_dir()) / oldest,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string id = must(restore_database_from_backup(*database_, oldest, undone));
  EXPECT_EQ(provider_names(), "first,second");
  EXPECT_TRUE(path_exists(backup_folder(config_dir()) / oldest));
  EXPECT_TRUE(path_exists(backup_folder(config_dir()) / (id + ".db")));
  EXPECT_FALSE(path_exists(newest));

  for (const char* bad : {"../quilvane.db", "a\\b.db", "x.txt"}) {
    EXPECT_EQ(error_of(restore_database_from_backup(*database_, bad, undone)),
              "无效输入: Invalid backup filename");
  }
  home_.write(".quilvane/backups/broken.db", "no database at all");
  EXPECT_FALSE(restore_database_from_backup(*database_, "broken.db", undone));
  EXPECT_EQ(provider_names(), "first,second");
  // Nor does one that is not a regular file hold the restore up.
  for (const OddFile kind : kOddFiles) {
    plant_odd_file(backup_folder(config_dir()) / "odd.db", kind);
    const Deadline deadline(30);
    EXPECT_FALSE(restore_database_from_backup(*database_, "odd.db", undone)) << odd_file_name(kind);
  }
  EXPECT_EQ(provider_names(), "first,second");
}

// A kill at each file step of an import, and just after the copy: the next start finds the old data or the
// new one, whole, and says which.
TEST_F(SqlImportTest, AKillAtAnyStepLeavesOneWholeVersion) {
  for (int kill_at = 0;; ++kill_at) {
    database_.reset();
    open();
    exec("DELETE FROM providers");
    add_provider("new");
    database_.reset();
    const pid_t child = fork();
    if (child == 0) {
      auto database = Database::open(config_dir(), hooks_);
      if (!database) _exit(3);
      int step = 0;
      set_file_fault_hook([&](const Path&) {
        if (step++ == kill_at) _exit(9);
        return std::error_code();
      });
      _exit(import_sql_text(**database, exported_, undone) ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    open();
    const auto settled = settle_interrupted_replace(*database_);
    const std::string names = provider_names();
    if (WEXITSTATUS(status) == 0) {
      EXPECT_EQ(names, "old");
      EXPECT_FALSE(settled);
      EXPECT_GE(kill_at, 2);
      break;
    }
    ASSERT_EQ(WEXITSTATUS(status), 9) << kill_at;
    ASSERT_TRUE(names == "old" || names == "new") << names;
    if (settled) EXPECT_EQ(settled->completed, names == "old") << kill_at;
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'replace_in_progress_token'"), 0);
    ASSERT_LT(kill_at, 20);
  }
}

// The tools' files (here one file that names the providers) follow the data that an import or a restore
// brought, whatever step a kill cut: what the import could not finish, the next start does.
TEST_F(SqlImportTest, AKillAtAnyStepOfAnImportOrARestoreLeavesTheToolsOnTheDataTheStartFinds) {
  const Path live = home_ / "live.txt";
  const auto sync_hooks = [&](Database& database) {
    SyncHooks hooks;
    hooks.sync_live_config = [&database, live](Files&, LeftUndone&) -> Result<> {
      auto lock = database.lock();
      const auto names = TRY(
          lock->query_text("SELECT group_concat(name, ',') FROM (SELECT name FROM providers ORDER BY name)"));
      return own_files::write_file_atomically(live, names.value_or(std::nullopt).value_or(""));
    };
    return hooks;
  };
  const Path sql = home_ / "export.sql";
  must(own_files::write_file_atomically(sql, exported_));
  // Kept whatever the safety backups of the restores add.
  hooks_.backup_retain_count = [] { return 1000u; };
  const std::string backup = old_backup();
  const std::vector<std::pair<std::string, std::function<bool(SyncService&)>>> operations = {
      {"import", [&](SyncService& sync) { return sync.import_from_file(no_plan, sql, undone).has_value(); }},
      {"restore",
       [&](SyncService& sync) { return sync.restore_backup(no_plan, backup, undone).has_value(); }}};
  for (const auto& [what, operation] : operations) {
    for (int kill_at = 0;; ++kill_at) {
      database_.reset();
      open();
      exec("DELETE FROM providers");
      add_provider("new");
      must(own_files::write_file_atomically(live, "new"));
      database_.reset();
      const pid_t child = fork();
      if (child == 0) {
        auto database = Database::open(config_dir(), hooks_);
        if (!database) _exit(3);
        SyncService sync(**database, sync_hooks(**database));
        int step = 0;
        set_write_step_hook([&](WriteStep, const Path&) {
          if (step++ == kill_at) _exit(9);
        });
        _exit(operation(sync) ? 0 : 4);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 4) << what << " " << kill_at;
      open();
      settle_interrupted_replace(*database_);
      SyncService(*database_, sync_hooks(*database_)).finish_interrupted_post_sync(no_plan);
      EXPECT_EQ(must(read_file(live)), provider_names()) << what << ", killed at step " << kill_at;
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM settings WHERE key = '{}'", kReplaceSyncPendingKey)),
                0);
      if (WEXITSTATUS(status) == 0) break;
      ASSERT_LT(kill_at, 80) << what;
    }
  }
}

// A switch sent while an import, a restore or a download replaces the data waits until the tools' files
// follow the new data: in between it would read the replaced data's files into the new data's provider.
TEST_F(SqlImportTest, ASwitchSentDuringAReplaceWaitsUntilTheFilesFollowTheNewData) {
  const Path live = home_ / "live.txt";
  const Path sql = home_ / "export.sql";
  must(own_files::write_file_atomically(sql, exported_));
  hooks_.backup_retain_count = [] { return 1000u; };
  const std::string backup = old_backup();
  const auto skills_dir = [this]() -> Result<Path> { return home_ / "skills"; };
  exec("DELETE FROM providers");
  add_provider("old");
  SyncHooks snapshot_hooks;
  snapshot_hooks.skills_dir = skills_dir;
  SyncService snapshot_sync(*database_, snapshot_hooks);
  const SyncSnapshot snapshot = must(build_sync_snapshot(snapshot_sync));
  const std::vector<std::pair<std::string, std::function<bool(SyncService&)>>> operations = {
      {"import", [&](SyncService& sync) { return sync.import_from_file(no_plan, sql, undone).has_value(); }},
      {"restore",
       [&](SyncService& sync) { return sync.restore_backup(no_plan, backup, undone).has_value(); }},
      {"download", [&](SyncService& sync) {
         return sync
             .apply_download(
                 no_plan, sync.webdav_suppression(), snapshot.db_sql, snapshot.skills_zip, [] {}, "test",
                 undone)
             .has_value();
       }}};
  for (const auto& [what, operation] : operations) {
    exec("DELETE FROM providers");
    add_provider("new");
    must(own_files::write_file_atomically(live, "new"));
    AppSwitchLocks locks;
    std::atomic<bool> followed = false;
    SyncHooks hooks;
    hooks.skills_dir = skills_dir;
    hooks.hold_switch_locks = [&locks] {
      static constexpr std::array<std::string_view, 2> kIds = {"claude", "codex"};
      return locks.hold_every(kIds);
    };
    hooks.sync_live_config = [&](Files&, LeftUndone&) -> Result<> {
      // Taken again as the real sync does, on the thread that holds them all.
      const auto guard = locks.acquire_blocking("claude");
      TRY(own_files::write_file_atomically(live, provider_names()));
      followed = true;
      return {};
    };
    SyncService sync(*database_, std::move(hooks));

    // The switch is sent at the replace's first write and given time to come in before it goes on.
    std::atomic<bool> switched = false;
    bool saw_followed = false;
    std::string saw_live;
    std::string saw_data;
    std::jthread switcher;
    set_write_step_hook([&](WriteStep, const Path&) {
      if (switcher.joinable()) return;
      switcher = std::jthread([&] {
        const auto guard = locks.acquire_blocking("claude");
        saw_followed = followed;
        saw_live = must(read_file(live));
        saw_data = provider_names();
        switched = true;
      });
      for (int waited = 0; !switched && waited < 200; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const bool done = operation(sync);
    set_write_step_hook(nullptr);
    ASSERT_TRUE(done) << what;
    ASSERT_TRUE(switcher.joinable()) << what;
    switcher.join();
    EXPECT_TRUE(saw_followed) << what;
    EXPECT_EQ(saw_live, "old") << what;
    EXPECT_EQ(saw_data, "old") << what;
  }
}

// A server only the replaced data had is taken out of the tools' files; one that stays is left to the sync.
TEST_F(SqlImportTest, TheMcpServersThatLeaveWithTheReplacedDataLeaveTheToolsToo) {
  exec("INSERT INTO mcp_servers (id, name, server_config) VALUES ('gone', 'Gone', '{}')");
  const Path sql = home_ / "export.sql";
  must(own_files::write_file_atomically(sql, exported_));
  std::vector<std::vector<std::string>> asked;
  SyncHooks hooks;
  hooks.remove_mcp_servers = [&](Files&, const std::vector<std::string>& ids) -> Result<> {
    asked.push_back(ids);
    return {};
  };
  SyncService sync(*database_, std::move(hooks));
  must(sync.import_from_file(no_plan, sql, undone));
  must(sync.import_from_file(no_plan, sql, undone));
  EXPECT_EQ(asked, std::vector<std::vector<std::string>>{{"gone"}});
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM settings WHERE key = '{}'", kReplaceRemovedServersKey)),
            0);
}

// A tool taken over on this machine stays taken over, with the copy of its files kept then, whatever the
// imported or restored data says.
TEST_F(SqlImportTest, AnImportOrARestoreKeepsThisMachinesTakeover) {
  const std::string backup = old_backup();
  const auto take_over = [&] {
    exec(
        "UPDATE proxy_config SET enabled = 1 WHERE app_type = 'codex';"
        "INSERT OR REPLACE INTO proxy_live_backup (app_type, original_config, backed_up_at) VALUES "
        "('codex', '{\"auth\":{\"OPENAI_API_KEY\":\"key-kept\"}}', '2026-01-01T00:00:00Z')");
  };
  const auto kept = [&](std::string_view what) {
    EXPECT_EQ(count("SELECT enabled FROM proxy_config WHERE app_type = 'codex'"), 1) << what;
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM proxy_live_backup WHERE app_type = 'codex' AND original_config LIKE "
              "'%key-kept%'"),
        1)
        << what;
    EXPECT_EQ(count("SELECT enabled FROM proxy_config WHERE app_type = 'claude'"), 0) << what;
  };
  take_over();
  must(import_sql_text(*database_, exported_, undone));
  EXPECT_EQ(provider_names(), "old");
  kept("import");
  exec("DELETE FROM proxy_live_backup; UPDATE proxy_config SET enabled = 0");
  take_over();
  must(restore_database_from_backup(*database_, backup, undone));
  kept("restore");
}

}  // namespace
}  // namespace quilvane::test
