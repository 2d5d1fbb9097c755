/*
 * Puts a database file into a given state, opens it, and checks what the opening made of it: a new
 * schema, a migration from an older version, a refusal, or a diagnosis of damage. A typical test
 * shapes the file through a raw connection or by changing its bytes, lets that connection go, then
 * opens the file through the fixture or calls `Database::open` directly when an error is expected.
 * The open database is shared through `database_`, so a test that goes back to the file by hand
 * first resets it. Results are read under its lock, or through a new raw connection where the
 * opening failed. Tests of rollback compare the text from `dump`, or the old rows and version,
 * before and after.
 */
#include "platform/files.h"
#include "platform/own_files.h"
#include "store/backup.h"
#include "store/database_file_check.h"
#include "store/provider_store.h"
#include "store/schema.h"
#include "store/schema_tables.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

class OpeningTest : public StoreTest {
 protected:
  /// Opens a current file, makes it what `older` leaves of it, and opens it again: it is brought to the
  /// current version.
  void reopen_after(std::string_view older) {
    // The first opening writes the complete current schema, so `older` needs to undo just the
    // differences under test and set `user_version` back.
    open();
    database_.reset();
    {
      // The inner scope ends the raw connection before the file is opened again.
      sql::Connection connection = raw();
      must(connection.execute_batch(older));
    }
    open();
    auto lock = database_->lock();
    EXPECT_EQ(must(get_user_version(lock.connection())), kSchemaVersion);
  }
};

std::vector<std::string> columns_of(sql::Connection& connection, std::string_view table) {
  std::vector<std::string> names;
  auto statement = must(connection.prepare(fmt::format("PRAGMA table_info({})", table)));
  while (must(statement.step())) names.push_back(must(statement.text(1)));
  return names;
}

/// Everything a file holds, as text: its schema and each table's rows.
std::string dump(sql::Connection& connection) {
  std::string out;
  std::vector<std::string> tables;
  // The order by name makes two dumps comparable whatever order the schema entries were created
  // in.
  auto schema = must(connection.prepare("SELECT name, sql FROM sqlite_master ORDER BY name"));
  while (must(schema.step())) {
    // SQLite stores no SQL text for the indexes it makes itself for keys; those entries give an
    // empty line.
    out += must(schema.optional_text(1)).value_or("") + "\n";
    tables.push_back(must(schema.text(0)));
  }
  for (const std::string& table : tables) {
    auto rows = connection.prepare(fmt::format("SELECT * FROM \"{}\"", table));
    // The names include indexes, which cannot be selected from. Preparing fails for them and they
    // are passed over; their definitions are already in the text.
    if (!rows) continue;
    while (must(rows->step())) {
      // A cell that cannot be turned into JSON is written as null rather than failing the dump.
      for (int i = 0; i < rows->column_count(); ++i) out += write_json(rows->cell(i).value_or(Json())) + ",";
      out += "\n";
    }
  }
  // The version lives in the file header, not in a table, so without this line a changed
  // `user_version` would go unnoticed.
  return out + fmt::format("version {}", must(get_user_version(connection)));
}

TEST_F(OpeningTest, AnEmptyHomeGetsTheCurrentSchemaAndItsSeedRows) {
  open();
  // Read and write for the owner, nothing for anyone else.
  EXPECT_EQ(mode_of(database_file()), 0600u);
  // There was no earlier file to save, so creating one must not leave a backup folder behind.
  EXPECT_FALSE(home_.has(".quilvane/backups"));
  auto lock = database_->lock();
  sql::Connection& connection = lock.connection();
  EXPECT_EQ(must(get_user_version(connection)), kSchemaVersion);
  // The name filter leaves out SQLite's own tables, such as `sqlite_sequence`, which exists
  // because of AUTOINCREMENT keys.
  EXPECT_EQ(count(connection,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            17);
  // The prefix keeps the automatic key indexes out of the count.
  EXPECT_EQ(
      count(connection, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 11);
  // 2 is SQLite's value for incremental auto-vacuum.
  EXPECT_EQ(count(connection, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(count(connection, "SELECT max_retries FROM proxy_config WHERE app_type = 'claude'"), 6);
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM proxy_config"), 4);
  EXPECT_EQ(count(connection,
                  "SELECT COUNT(*) FROM model_pricing WHERE model_id = 'gpt-5.6-sol' AND "
                  "input_cost_per_million = '4' AND cache_creation_cost_per_million = '5'"),
            1);
  const std::vector<std::string> proxy_columns = columns_of(connection, "proxy_config");
  // An assertion rather than an expectation, because the next line indexes into the vector. Index
  // 18 is the nineteenth of the 21 columns.
  ASSERT_EQ(proxy_columns.size(), 21u);
  EXPECT_EQ(proxy_columns[18], "live_takeover_active");
  EXPECT_EQ(columns_of(connection, "usage_daily_rollups").back(), "input_token_semantics");
  // Foreign keys are on: a provider's endpoints go with it.
  must(connection.execute_batch(
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'claude', 'P', '{}');"
      "INSERT INTO provider_endpoints (provider_id, app_type, url) VALUES ('p', 'claude', 'https://x');"
      "DELETE FROM providers;"));
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM provider_endpoints"), 0);
  // The table's check on `app_type` refuses a tool that the proxy does not take over.
  EXPECT_FALSE(connection.execute("INSERT INTO proxy_config (app_type) VALUES ('opencode')"));
}

TEST_F(OpeningTest, ASecondOpeningChangesNothing) {
  open();
  std::string before;
  {
    // The lock comes from `database_`, so it has to be released before the reset below destroys
    // the database.
    auto lock = database_->lock();
    before = dump(lock.connection());
  }
  database_.reset();
  open();
  auto lock = database_->lock();
  EXPECT_EQ(dump(lock.connection()), before);
}

/// The shape files had at version 1, with some of each kind of data.
void write_version_1(sql::Connection& connection) {
  // The rows are chosen so that migration steps have something to act on: a `copilot` template to
  // rename, one installed skill beside one that is not, a takeover flag for a single app, and
  // listener and breaker values that can be recognised afterwards, such as port 16000 and
  // threshold 7. The version is set last, once the whole shape is in place.
  must(connection.execute_batch(R"(
    CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,
      settings_config TEXT NOT NULL, website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER,
      notes TEXT, icon TEXT, icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}',
      is_current BOOLEAN NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type));
    CREATE TABLE provider_endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT NOT NULL,
      app_type TEXT NOT NULL, url TEXT NOT NULL, added_at INTEGER,
      FOREIGN KEY (provider_id, app_type) REFERENCES providers(id, app_type) ON DELETE CASCADE);
    CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, server_config TEXT NOT NULL,
      description TEXT, homepage TEXT, docs TEXT, tags TEXT NOT NULL DEFAULT '[]',
      enabled_claude BOOLEAN NOT NULL DEFAULT 0, enabled_codex BOOLEAN NOT NULL DEFAULT 0,
      enabled_gemini BOOLEAN NOT NULL DEFAULT 0);
    CREATE TABLE prompts (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, content TEXT NOT NULL,
      description TEXT, enabled BOOLEAN NOT NULL DEFAULT 1, created_at INTEGER, updated_at INTEGER,
      PRIMARY KEY (id, app_type));
    CREATE TABLE skills (key TEXT PRIMARY KEY, installed BOOLEAN NOT NULL DEFAULT 0,
      installed_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE skill_repos (owner TEXT NOT NULL, name TEXT NOT NULL, branch TEXT NOT NULL DEFAULT 'main',
      enabled BOOLEAN NOT NULL DEFAULT 1, PRIMARY KEY (owner, name));
    CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
    CREATE TABLE proxy_config (id INTEGER PRIMARY KEY CHECK (id = 1), listen_address TEXT NOT NULL,
      listen_port INTEGER NOT NULL, max_retries INTEGER NOT NULL, enable_logging INTEGER NOT NULL);
    CREATE TABLE circuit_breaker_config (id INTEGER PRIMARY KEY, failure_threshold INTEGER,
      success_threshold INTEGER, timeout_seconds INTEGER, error_rate_threshold REAL, min_requests INTEGER);
    CREATE TABLE failover_queue (id INTEGER PRIMARY KEY, provider_id TEXT);
    CREATE INDEX idx_failover_queue_order ON failover_queue(id);

    INSERT INTO providers (id, app_type, name, settings_config, meta, is_current) VALUES
      ('p1', 'claude', 'Mine', '{"env":{"ANTHROPIC_BASE_URL":"https://x"}}',
       '{"usage_script":{"enabled":true,"language":"js","code":"c","templateType":"copilot"}}', 1);
    INSERT INTO skills (key, installed, installed_at) VALUES ('codex:my-skill', 1, 7), ('other', 0, 0);
    INSERT INTO proxy_config VALUES (1, '127.0.0.1', 16000, 2, 1);
    INSERT INTO circuit_breaker_config VALUES (1, 7, 3, 30, 0.4, 20);
    INSERT INTO settings VALUES ('proxy_takeover_codex', 'true'), ('current_profile_id', 'prof');
    PRAGMA user_version = 1;
  )"));
}

TEST_F(OpeningTest, AVersionOneFileMigratesWithItsDataAfterABackup) {
  {
    // The raw connection creates the file, so the opening below finds an existing version 1
    // database instead of an empty home.
    sql::Connection connection = raw();
    write_version_1(connection);
  }
  open();
  // One before the migrations, one before the file is rebuilt for incremental vacuum.
  std::vector<Path> backups = must(list_folder(config_dir() / "backups"));
  // Anything in the folder without the `.db` extension is dropped, so the count covers database
  // copies alone.
  std::erase_if(backups, [](const Path& entry) { return entry.extension() != ".db"; });
  ASSERT_EQ(backups.size(), 2u);
  int before_migration = 0;
  for (const Path& backup : backups) {
    // The name carries date and time down to the second. When both backups fall into the same
    // second, the later one gets `_1`, hence the optional part.
    EXPECT_THAT(path_text(backup.filename()), testing::MatchesRegex("db_backup_[0-9]{8}_[0-9]{6}(_1)?\\.db"));
    EXPECT_EQ(mode_of(backup), 0600u);
    sql::Connection copy = must(sql::Connection::open(backup));
    // The two copies are told apart by their version: the one taken before the migrations still
    // says 1 and still has both skill rows, while the other must not say 1.
    if (must(get_user_version(copy)) == 1) {
      ++before_migration;
      EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM skills"), 2);
    }
  }
  EXPECT_EQ(before_migration, 1);
  auto lock = database_->lock();
  sql::Connection& connection = lock.connection();
  EXPECT_EQ(must(get_user_version(connection)), kSchemaVersion);
  // Just the value of `templateType` changes. Comparing the whole text also shows that the other
  // fields and their order survive.
  EXPECT_EQ(
      must(connection.query_text("SELECT meta FROM providers WHERE id = 'p1'")),
      std::optional<std::string>(
          R"({"usage_script":{"enabled":true,"language":"js","code":"c","templateType":"github_copilot"}})"));
  EXPECT_EQ(count(connection, "SELECT is_current FROM providers WHERE id = 'p1'"), 1);
  // The key `codex:my-skill` is split at the colon into app `codex` and directory `my-skill`. The
  // row `other` has `installed` 0 and does not appear in the snapshot.
  EXPECT_EQ(
      must(connection.query_text("SELECT value FROM settings WHERE key = 'skills_ssot_migration_snapshot'")),
      std::optional<std::string>(R"([{"directory":"my-skill","app_type":"codex"}])"));
  // The single current profile becomes a setting per app, with the app's name appended to the key.
  EXPECT_EQ(must(connection.query_text("SELECT value FROM settings WHERE key = 'current_profile_id_claude'")),
            std::optional<std::string>("prof"));
  // The flag's meaning has moved into the `enabled` column checked below, so no row with the old
  // prefix may remain.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM settings WHERE key LIKE 'proxy_takeover_%'"), 0);
  // The old listener and breaker carry over; only the app that was taken over stays so.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM proxy_config WHERE listen_port = 16000"), 4);
  EXPECT_EQ(count(connection, "SELECT enabled FROM proxy_config WHERE app_type = 'codex'"), 1);
  EXPECT_EQ(count(connection, "SELECT enabled FROM proxy_config WHERE app_type = 'claude'"), 0);
  // The old breaker had one row for all apps; its threshold of 7 must reach an app that the old
  // data never mentioned.
  EXPECT_EQ(count(connection, "SELECT circuit_failure_threshold FROM proxy_config WHERE app_type = 'gemini'"),
            7);
  EXPECT_EQ(count(connection,
                  "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('failover_queue', "
                  "'circuit_breaker_config')"),
            0);
  // The table is emptied during the migration; what was installed is now held by the snapshot in
  // the settings.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(count(connection, "PRAGMA auto_vacuum"), 2);
}

TEST_F(OpeningTest, AFailingStepLeavesTheFileAsItWas) {
  // A current file that claims version 10 and holds a table the step's rebuild needs to create.
  open();
  database_.reset();
  std::string before;
  {
    sql::Connection connection = raw();
    must(connection.execute_batch(
        "CREATE TABLE usage_daily_rollups_v10 (x);"
        "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model) VALUES "
        "('2025-01-01', 'claude', 'p', 'm');"
        "PRAGMA user_version = 10;"));
    // Taken after the version was lowered, so the text ends in "version 10" and the comparison
    // below also fails if the version moves.
    before = dump(connection);
  }
  // Only the start is compared, since SQLite's own message follows the colon.
  EXPECT_THAT(error_of(Database::open(config_dir(), hooks_)),
              testing::StartsWith("数据库错误: v10 -> v11 重建 usage_daily_rollups 失败: "));
  // A new connection reads what is really in the file. Equal dumps mean that schema, rows and
  // version were all rolled back, including anything done before the failing statement.
  sql::Connection connection = raw();
  EXPECT_EQ(dump(connection), before);
}

TEST_F(OpeningTest, ASkillsSnapshotThatCannotBeStoredKeepsTheOldSkills) {
  {
    sql::Connection connection = raw();
    write_version_1(connection);
    // The settings table refuses the snapshot's row (a trigger would not do: the start drops every one).
    must(connection.execute_batch(
        "ALTER TABLE settings RENAME TO old_settings;"
        "CREATE TABLE settings (key TEXT PRIMARY KEY CONSTRAINT disk_says_no "
        "CHECK (key <> 'skills_ssot_migration_snapshot'), value TEXT);"
        "INSERT INTO settings SELECT * FROM old_settings; DROP TABLE old_settings;"));
  }
  // SQLite names the violated constraint in its message, so this shows that the opening failed on
  // the snapshot row and not for some other reason.
  EXPECT_THAT(error_of(Database::open(config_dir(), hooks_)), testing::HasSubstr("disk_says_no"));
  sql::Connection connection = raw();
  // With the version still 1, the next start runs the migration again, and it needs the old skill
  // row to build the snapshot from.
  EXPECT_EQ(must(get_user_version(connection)), 1);
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM skills WHERE key = 'codex:my-skill'"), 1);
}

TEST_F(OpeningTest, AFailedRebuildOfTheProxyRowsKeepsTheOldRow) {
  {
    sql::Connection connection = raw();
    write_version_1(connection);
    // A row of another table that holds on to the old row makes dropping it fail, once the new rows are in.
    must(
        connection.execute_batch("CREATE TABLE pinned (config_id INTEGER REFERENCES proxy_config (id)); "
                                 "INSERT INTO pinned VALUES (1);"));
  }
  EXPECT_THAT(error_of(Database::open(config_dir(), hooks_)), testing::HasSubstr("FOREIGN KEY"));
  sql::Connection connection = raw();
  EXPECT_EQ(count(connection, "SELECT listen_port FROM proxy_config WHERE id = 1"), 16000);
  // The half-finished replacement table must be gone as well, or it would be in the way when the
  // migration is tried again.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'proxy_config_new'"), 0);
}

// A tool the proxy takes over is one row of the tool table: a file whose check was written before the tool
// could be taken over admits its row after the next start, whatever version the file is at.
TEST_F(OpeningTest, AStoredProxyTableThatRefusesATakeoverToolIsRebuiltWithItsRows) {
  open();
  database_.reset();
  {
    sql::Connection connection = raw();
    std::string table = schema::proxy_config_columns_in_order();
    // The comma is part of the searched text, so the list in the check stays valid once the entry
    // is cut out. The assertion matters: erasing at `npos` would throw.
    const std::size_t last = table.find(",'grokbuild'");
    ASSERT_NE(last, std::string::npos);
    table.erase(last, std::string_view(",'grokbuild'").size());
    // The narrow table has the same columns in the same order, so `SELECT *` copies by position.
    // The `grokbuild` row is left behind because the narrowed check would refuse it.
    // `user_version` is not touched, so the repair cannot depend on an old version number.
    must(connection.execute_batch(
        fmt::format("CREATE TABLE narrow {0}; INSERT INTO narrow SELECT * FROM proxy_config WHERE app_type "
                    "<> 'grokbuild';"
                    "DROP TABLE proxy_config; ALTER TABLE narrow RENAME TO proxy_config;"
                    "UPDATE proxy_config SET max_retries = 9, enabled = 1 WHERE app_type = 'codex';",
                    table)));
    // Confirms the setup: without this refusal the rest would pass even if nothing were rebuilt.
    EXPECT_FALSE(connection.execute("INSERT INTO proxy_config (app_type) VALUES ('grokbuild')"));
  }
  open();
  auto lock = database_->lock();
  sql::Connection& connection = lock.connection();
  // Three rows carried over plus the `grokbuild` row added by the opening.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) FROM proxy_config"), 4);
  // The condition on `enabled` makes one query check both changed values, and the claude row below
  // shows that untouched rows keep theirs.
  EXPECT_EQ(
      count(connection, "SELECT max_retries FROM proxy_config WHERE app_type = 'codex' AND enabled = 1"), 9);
  EXPECT_EQ(count(connection, "SELECT max_retries FROM proxy_config WHERE app_type = 'claude'"), 6);
  EXPECT_EQ(count(connection, "SELECT circuit_min_requests FROM proxy_config WHERE app_type = 'grokbuild'"),
            10);
  EXPECT_EQ(columns_of(connection, "proxy_config").size(), 21u);
  EXPECT_FALSE(connection.execute("INSERT INTO proxy_config (app_type) VALUES ('opencode')"));
}

// The proxy's rows were once keyed by the answer's id: they keep their keys, and importers find them by it.
TEST_F(OpeningTest, TheRequestLogKeepsItsRowsAndLearnsTheirUpstreamIds) {
  // The index has to go first, because SQLite refuses to drop a column that an index uses. The
  // three rows differ in key and source: a proxy row keyed by the answer's id, a proxy row with a
  // key of its own, and a row from a session log.
  reopen_after(
      "DROP INDEX idx_request_logs_upstream_id; ALTER TABLE proxy_request_logs DROP COLUMN upstream_id;"
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at, data_source) VALUES ('session:msg_1', 'p', 'claude', 'm', 1, 200, unixepoch(), "
      "'proxy'), "
      "('0f7d-uuid', 'p', 'claude', 'm', 1, 502, unixepoch(), 'proxy'), "
      "('session:msg_2', '_session', 'claude', 'm', 1, 200, unixepoch(), 'session_log');"
      "PRAGMA user_version = 18;");
  auto lock = database_->lock();
  // The inner ordering fixes the order of the joined text, and a missing id shows as `-`. Only the
  // proxy row whose key starts with `session:` gets that key as its upstream id; the session log
  // row stays without one although its key looks alike.
  EXPECT_EQ(must(lock->query_text("SELECT group_concat(request_id || '=' || COALESCE(upstream_id, '-'), ' ') "
                                  "FROM (SELECT * FROM proxy_request_logs ORDER BY request_id)")),
            std::optional<std::string>("0f7d-uuid=- session:msg_1=session:msg_1 session:msg_2=-"));
}

// Failures stored before their kinds were kept: the rows stay, their texts all the window has of them.
TEST_F(OpeningTest, StoredFailuresKeepTheirTextsAndGainAPlaceForTheirKinds) {
  reopen_after(
      "ALTER TABLE provider_health DROP COLUMN last_error_told;"
      "ALTER TABLE proxy_request_logs DROP COLUMN error_told;"
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'claude', 'P', '{}');"
      "INSERT INTO provider_health (provider_id, app_type, consecutive_failures, last_error, updated_at) "
      "VALUES ('p', 'claude', 2, '上游请求失败', 'now');"
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "error_message, created_at) VALUES ('r', 'p', 'claude', 'm', 1, 502, '上游流中断', unixepoch());"
      "PRAGMA user_version = 20;");
  auto lock = database_->lock();
  // Looking at the last column checks the position too: `ALTER TABLE ... ADD COLUMN` appends, so a
  // migrated file has the column at the end.
  EXPECT_EQ(columns_of(lock.connection(), "provider_health").back(), "last_error_told");
  EXPECT_EQ(columns_of(lock.connection(), "proxy_request_logs").back(), "error_told");
  // `-` stands for NULL: the migration adds the column but does not derive a kind from the stored
  // text.
  EXPECT_EQ(must(lock->query_text("SELECT last_error || '/' || COALESCE(last_error_told, '-') FROM "
                                  "provider_health")),
            std::optional<std::string>("上游请求失败/-"));
  EXPECT_EQ(must(lock->query_text("SELECT error_message || '/' || COALESCE(error_told, '-') FROM "
                                  "proxy_request_logs")),
            std::optional<std::string>("上游流中断/-"));
}

TEST_F(OpeningTest, ANewerFileIsLeftUntouched) {
  {
    sql::Connection connection = raw();
    // One above the supported version 21, the smallest value that must be refused.
    must(connection.execute_batch("CREATE TABLE future (x); PRAGMA user_version = 22;"));
  }
  const std::string bytes = must(read_file(database_file()));
  const DatabaseVersionCheck check = must(check_database_version(database_file()));
  EXPECT_TRUE(check.too_new);
  EXPECT_EQ(check.version, 22);
  EXPECT_EQ(error_of(Database::open(config_dir(), hooks_)),
            "数据库错误: 数据库版本过新（22），当前应用仅支持 21，请升级应用后再尝试。");
  // Comparing bytes is stricter than comparing contents: neither the version check nor the refused
  // opening may rewrite the file.
  EXPECT_EQ(must(read_file(database_file())), bytes);
  // Doubled braces are literal ones for `fmt`. The path is inserted as it is, so this expectation
  // holds for paths that need no JSON escaping.
  EXPECT_EQ(
      write_json(to_json(database_too_new_payload(database_file(), 22))),
      fmt::format(R"({{"path":"{}","error":"数据库版本过新（22），当前应用仅支持 21，请升级应用后再尝试。",)"
                  R"("kind":"db_version_too_new","db_version":22,"supported_version":21}})",
                  path_text(database_file())));
  // A missing file counts as not too new, and asking must not create it, which SQLite does by
  // default when it opens a path.
  EXPECT_FALSE(must(check_database_version(home_ / "absent.db")).too_new);
  EXPECT_FALSE(home_.has("absent.db"));
}

TEST_F(OpeningTest, AnotherProgramsDatabaseAndAFlippedBitInAProviderAreToldApartFromASoundFile) {
  const auto state = [&] { return inspect_database_file(database_file()).state; };
  EXPECT_EQ(state(), DatabaseFileState::Missing);
  {
    sql::Connection connection = raw();
    write_version_1(connection);
  }
  EXPECT_EQ(state(), DatabaseFileState::Sound) << "an older schema of ours";
  // The next raw connection must start from an empty file, or the tables of ours would still be
  // there to be recognised.
  must(own_files::delete_file(database_file()));

  {
    sql::Connection connection = raw();
    must(
        connection.execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                 "INSERT INTO notes (body) VALUES ('shopping list');"));
  }
  EXPECT_EQ(state(), DatabaseFileState::Foreign);
  must(own_files::delete_file(database_file()));

  open();
  Provider gemini;
  gemini.id = "g";
  gemini.name = "g";
  gemini.settings_config = json(R"({"env":{"GEMINI_API_KEY":"key-g"}})");
  must(save_provider(*database_, AppType::Gemini, gemini));
  // The database is closed before its file is read as plain bytes and rewritten behind its back.
  database_.reset();
  EXPECT_EQ(state(), DatabaseFileState::Sound);
  // One bit of the row's JSON flipped: every page is sound, the row cannot be read.
  std::string bytes = must(read_file(database_file()));
  const std::string_view marker = R"({"env":{"GEMINI_API_KEY")";
  std::size_t flipped = 0;
  // SQLite may hold more than one copy of the text in its pages, so every match is changed.
  // Flipping the lowest bit turns `{` (0x7B) into `z` (0x7A), which is no longer JSON but has the
  // same length, so the page layout is unaffected.
  for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    ++flipped;
  }
  // Guards against a test that damages nothing, for instance if the JSON were stored with other
  // spacing.
  ASSERT_GT(flipped, 0u);
  must(own_files::write_file_atomically(database_file(), bytes));
  sql::Connection check = raw();
  EXPECT_EQ(must(check.query_text("PRAGMA quick_check")).value_or(std::nullopt), "ok");
  const DatabaseFileCheck damaged = inspect_database_file(database_file());
  EXPECT_EQ(damaged.state, DatabaseFileState::Damaged);
  // The detail names the row as app and id, so the user can be told which provider is affected.
  EXPECT_THAT(damaged.detail, testing::HasSubstr("gemini/g"));
}

/// The file's bytes, and a way to put changed ones back.
struct FileBytes {
  Path file;
  // Members are initialised in the order they are declared, so `file` must stay above `bytes`.
  // Giving just the path reads the contents at that moment.
  std::string bytes = must(read_file(file));
  // `bytes` itself stays as first read, so it can serve for later attempts and for putting the
  // file back.
  void put(const std::string& changed) const { must(own_files::write_file_atomically(file, changed)); }
};

TEST_F(OpeningTest, DamageThatOnlyTheFullCheckOrTheSchemaShowsIsToldAtStart) {
  open();
  database_.reset();
  const FileBytes sound{database_file()};
  ASSERT_EQ(inspect_database_file(database_file()).state, DatabaseFileState::Sound);
  // Each call uses a temporary connection, so no page cached from an earlier state of the file is
  // checked.
  const auto quick_check = [&] {
    return must(raw().query_text("PRAGMA quick_check")).value_or(std::nullopt);
  };

  // A flipped bit in an index of the price table: every page reads, the quick check passes, the index no
  // longer matches its table.
  const std::int64_t page_size = must(raw().query_integer("PRAGMA page_size")).value_or(4096);
  // Page numbers start at 1, so page n covers the bytes from (n - 1) * page_size up to n *
  // page_size - 1.
  const std::int64_t root =
      must(raw().query_integer(
               "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = 'model_pricing'"))
          .value_or(0);
  ASSERT_GT(root, 0);
  bool found = false;
  // Goes backwards because SQLite fills a page with cells from its end, and stops before the
  // start, where the page header and cell pointers lie. With root 5 and a page size of 4096, it
  // tries offsets 20479 down to 16585.
  for (std::int64_t at = root * page_size - 1; !found && at > (root - 1) * page_size + 200; --at) {
    // A fresh copy for each attempt, so exactly one bit differs from the sound file.
    std::string bytes = sound.bytes;
    // Lower-case letters are likely to be key text; changing a length or a pointer instead would
    // tend to break the page's structure.
    if (bytes[static_cast<std::size_t>(at)] < 'a' || bytes[static_cast<std::size_t>(at)] > 'z') continue;
    bytes[static_cast<std::size_t>(at)] ^= 0x01;
    sound.put(bytes);
    // The full check compares index entries with table rows and the quick check does not. A byte
    // is accepted only if the two disagree; otherwise the next one is tried.
    const bool only_full = quick_check() == "ok" &&
                           must(raw().query_text("PRAGMA integrity_check")).value_or(std::nullopt) != "ok";
    if (!only_full) continue;
    found = true;
    const DatabaseFileCheck damaged = inspect_database_file(database_file());
    EXPECT_EQ(damaged.state, DatabaseFileState::Damaged);
    EXPECT_THAT(damaged.detail, testing::HasSubstr("model_pricing"));
  }
  EXPECT_TRUE(found) << "no byte of the index that only the full check misses";

  // A changed `CREATE TABLE` text: the file is sound, and every read of the MCP servers would fail.
  sound.put(sound.bytes);
  {
    sql::Connection connection = raw();
    // `writable_schema` allows the stored text to be edited directly. The rows stay as they are,
    // but the column now goes by another name, so statements asking for `server_config` no longer
    // find it.
    must(connection.execute_batch(
        "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'server_config', "
        "'server_confif') WHERE name = 'mcp_servers'; PRAGMA writable_schema = OFF;"));
  }
  EXPECT_EQ(quick_check(), "ok");
  const DatabaseFileCheck renamed = inspect_database_file(database_file());
  EXPECT_EQ(renamed.state, DatabaseFileState::Damaged);
  EXPECT_THAT(renamed.detail, testing::HasSubstr("mcp_servers lacks server_config"));

  // Another program's file with a table of ours by name.
  must(own_files::delete_file(database_file()));
  {
    sql::Connection connection = raw();
    must(
        connection.execute_batch("CREATE TABLE providers (uuid TEXT PRIMARY KEY, label TEXT);"
                                 "INSERT INTO providers VALUES ('x', 'mine');"));
  }
  // A matching table name is not enough: this `providers` has none of the columns that ours is
  // keyed by.
  EXPECT_EQ(inspect_database_file(database_file()).state, DatabaseFileState::Foreign);
  EXPECT_TRUE(is_database_content_error(error_of(Database::open(config_dir(), hooks_))));
}

TEST_F(OpeningTest, FilesKeptAsideInTheSameSecondKeepBoth) {
  home_.write("quilvane.db", "first");
  const Path first = must(own_files::keep_damaged_copy(home_ / "quilvane.db"));
  home_.write("quilvane.db", "second");
  const Path second = must(own_files::keep_damaged_copy(home_ / "quilvane.db"));
  home_.write("quilvane.db", "third");
  // The third file goes through the other function, so the names must not clash between the two
  // either.
  const Path moved = must(keep_database_aside(home_ / "quilvane.db"));
  EXPECT_NE(first, second);
  EXPECT_NE(second, moved);
  // The contents prove more than the names: a later copy written over an earlier one would show
  // here. They also tell the first path from the third, which are not compared directly.
  EXPECT_EQ(must(read_file(first)), "first");
  EXPECT_EQ(must(read_file(second)), "second");
  EXPECT_EQ(must(read_file(moved)), "third");
}

TEST(PushUniquePath, KeepsTheFirstOfEqualPaths) {
  std::vector<Path> paths;
  // The third path equals the first and is dropped, while the order of first appearance is kept.
  for (const char* path : {"/a/state.db", "/b/state.db", "/a/state.db"}) push_unique_path(paths, path);
  EXPECT_THAT(paths, testing::ElementsAre(Path("/a/state.db"), Path("/b/state.db")));
}

TEST_F(OpeningTest, OnlySynchronisedTablesAreAnnounced) {
  std::vector<std::string> changed;
  // Set before the opening, since the hooks are handed over when the database is opened.
  hooks_.synced_table_changed = [&](std::string_view table) { changed.emplace_back(table); };
  open();
  // Announcements made during the opening itself, such as for seed rows, are not part of this
  // check.
  changed.clear();
  auto lock = database_->lock();
  must(lock->execute_batch(
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('a', 'claude', 'A', '{}'), "
      "('b', 'claude', 'B', '{}');"
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) VALUES ('r', 'a', 'claude', 'm', 1, 200, 1);"));
  // One announcement per row, not per statement: the two providers come from a single INSERT. The
  // request log row adds none.
  EXPECT_THAT(changed, testing::ElementsAre("providers", "providers"));
}

}  // namespace
}  // namespace quilvane::test
