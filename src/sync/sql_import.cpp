#include "sync/sql_import.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/record.h"
#include "base/rollback.h"
#include "base/text.h"
#include "model/tool_traits.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/temporary_files.h"
#include "providers/provider_validation.h"
#include "store/backup.h"
#include "store/schema.h"
#include "sync/held_data.h"
#include "sync/import_review.h"
#include "sync/import_statements.h"
#include "sync/sql_export.h"

namespace quilvane {
namespace {

using namespace sync_detail;

constexpr std::string_view kRequiredTables[] = {"providers", "provider_endpoints", "mcp_servers", "prompts",
                                                "skills",    "skill_repos",        "settings"};
/// Written into the staging copy right before it replaces the live database: finding it there at the next
/// start shows that the replace went through.
constexpr std::string_view kReplaceTokenKey = "replace_in_progress_token";

std::string strip_byte_order_marks(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

/// An empty owner-only file in the configuration folder, so that a kill leaves it where the next start
/// removes it; the guard removes it on every other way out.
Result<Path> create_staging_file(const Path& config_dir, std::string_view context) {
  std::error_code made;
  std::filesystem::create_directories(config_dir, made);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const Path path =
        config_dir / temporary_name(TemporaryKind::StagingDatabase, "", new_uuid_simple().substr(0, 12));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST)
      return fail(AppError::io_context(context, std::error_code(errno, std::generic_category())));
  }
  return fail(AppError::io_context(context, std::make_error_code(std::errc::file_exists)));
}

void remove_staging(const Path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path.string() + suffix).c_str());
}

AppError with_context(std::string_view context, const AppError& cause) {
  return AppError::database(fmt::format("{}{}", context, cause.detail()));
}

/// The backup id of a safety backup's path.
std::optional<std::string> backup_id(const std::optional<Path>& path) {
  if (!path) return std::nullopt;
  return to_valid_utf8(path->stem().string());
}

/// The takeover is this machine's: its kept copies of the tools' files and the flags that say which tools
/// are taken over go into the new data as they are here, in the same step, so that no replace ends or starts
/// a takeover, and giving the files back never brings another machine's (or an older) provider into them.
/// Where a database's proxy listens, or nothing when it keeps no proxy settings.
Result<std::optional<net::ListenPoint>> listen_point_of(sql::Connection& connection) {
  if (!TRY(table_exists(connection, "proxy_config"))) return std::nullopt;
  // Every tool's row carries the one listener.
  sql::Statement row =
      TRY(connection.prepare("SELECT listen_address, listen_port FROM proxy_config ORDER BY rowid LIMIT 1"));
  if (!TRY(row.step())) return std::nullopt;
  return net::ListenPoint{TRY(row.text(0)), static_cast<std::uint16_t>(TRY(row.integer(1)))};
}

/// Data that brings a provider at one of the proxy's listen points would have the proxy call itself: it is
/// refused whole, as a provider saved at that address is, before anything of this machine's is touched.
Result<> refuse_providers_at_proxy_address(sql::Connection& data, std::span<const net::ListenPoint> listen) {
  sql::Statement rows = TRY(data.prepare("SELECT id, app_type, name, settings_config, meta FROM providers"));
  while (TRY(rows.step())) {
    const auto app = parse_app_type(TRY(rows.text(1)));
    if (!app) continue;
    Provider provider;
    provider.id = TRY(rows.text(0));
    provider.name = TRY(rows.text(2));
    provider.settings_config = parse_json(TRY(rows.text(3))).value_or(Json());
    if (auto meta = TRY(rows.optional_text(4))) {
      if (auto read = from_json_text<ProviderMeta>(*meta)) provider.meta = std::move(*read);
    }
    for (const net::ListenPoint& point : listen)
      TRY(refuse_proxy_own_address(*app, provider, point, tool_traits(*app).display_name));
  }
  return {};
}

Result<> keep_local_takeover(sql::Connection& live, sql::Connection& staging,
                             std::span<const std::string_view> preserved) {
  constexpr std::string_view kKeptCopies = "proxy_live_backup";
  if (std::ranges::find(preserved, kKeptCopies) == preserved.end()) {
    const std::string_view tables[] = {kKeptCopies};
    TRY(restore_preserved_tables(live, staging, tables));
  }
  if (TRY(table_exists(live, "settings")) && TRY(table_exists(staging, "settings"))) {
    // With them the takeover's notes: what it last wrote into each tool's files, so that what the user
    // changed there since is still laid over the kept copy when the files are given back, and the provider
    // the user chose before an automatic switch; and what the files were written from before the replace.
    const std::string kNotes = fmt::format(
        "key LIKE 'takeover\\_written\\_%' ESCAPE '\\' OR key LIKE 'takeover\\_user\\_choice\\_%' ESCAPE "
        "'\\' OR key = '{}'",
        kRowsBeforeReplaceKey);
    TRY(staging.execute(fmt::format("DELETE FROM settings WHERE {}", kNotes)));
    auto notes = TRY(live.prepare(fmt::format("SELECT key, value FROM settings WHERE {}", kNotes)));
    while (TRY(notes.step())) {
      TRY(staging.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", TRY(notes.text(0)),
                          TRY(notes.text(1))));
    }
  }
  if (!TRY(table_exists(live, "proxy_config")) || !TRY(table_exists(staging, "proxy_config"))) return {};
  auto rows = TRY(live.prepare("SELECT app_type, enabled FROM proxy_config"));
  while (TRY(rows.step())) {
    const std::string app = TRY(rows.text(0));
    const std::int64_t enabled = TRY(rows.integer(1));
    TRY(staging.execute("UPDATE proxy_config SET enabled = ?1 WHERE app_type = ?2", enabled, app));
  }
  return {};
}

/// The MCP servers that leave with the replaced data, noted in the new data for the post-import sync.
Result<> note_removed_servers(sql::Connection& live, sql::Connection& staging) {
  if (!TRY(table_exists(live, "mcp_servers")) || !TRY(table_exists(staging, "mcp_servers"))) return {};
  std::vector<std::string> kept;
  auto staged = TRY(staging.prepare("SELECT id FROM mcp_servers"));
  while (TRY(staged.step())) kept.push_back(TRY(staged.text(0)));
  JsonArray removed;
  auto rows = TRY(live.prepare("SELECT id FROM mcp_servers"));
  while (TRY(rows.step())) {
    std::string id = TRY(rows.text(0));
    if (std::ranges::find(kept, id) == kept.end()) removed.push_back(Json(std::move(id)));
  }
  if (removed.empty()) return {};
  TRY(staging.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                      kReplaceRemovedServersKey, write_json(Json(std::move(removed)))));
  return {};
}

/// The file's definitions stay behind: a second staging database, made with this version's own schema, takes
/// only the rows of the first, the columns the two tables share, so that no CHECK, DEFAULT, collation or
/// table of the file's own reaches the data, or travels on in the next export.
Result<> copy_rows_into_own_schema(sql::Connection& imported, const Path& imported_path,
                                   sql::Connection& own) {
  if (auto set = own.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !set) {
    return fail(with_context("设置暂存库 auto_vacuum 失败: ", set.error()));
  }
  TRY(create_tables(own));
  TRY(apply_schema_migrations(own));
  std::vector<std::string> tables;
  {
    auto rows =
        TRY(own.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
    while (TRY(rows.step())) tables.push_back(TRY(rows.text(0)));
  }
  TRY(own.execute("ATTACH DATABASE ?1 AS imported", path_text(imported_path)));
  Rollback detach([&] { (void)own.execute_batch("DETACH DATABASE imported"); });
  TRY(own.execute_batch("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"));
  Rollback abandon([&] { (void)own.execute_batch("ROLLBACK"); });
  for (const std::string& table : tables) {
    const std::string name = quote_identifier(table);
    TRY(own.execute_batch(fmt::format("DELETE FROM main.{}", name)));
    if (!TRY(table_exists(imported, table))) continue;
    const std::vector<std::string> theirs = TRY(table_column_names(imported, table));
    std::vector<std::string> shared;
    for (const std::string& column : TRY(table_column_names(own, table))) {
      if (std::ranges::find(theirs, column) != theirs.end()) shared.push_back(quote_identifier(column));
    }
    if (shared.empty()) continue;
    const std::string columns = join(shared, ", ");
    if (auto copied = own.execute_batch(
            fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM imported.{0}", name, columns));
        !copied) {
      return fail(with_context(fmt::format("导入表 {} 的行失败: ", table), copied.error()));
    }
  }
  // The counters as the file has them, which the review then sets from the rows.
  TRY(own.execute_batch("DELETE FROM main.sqlite_sequence"));
  if (TRY(table_exists(imported, "sqlite_sequence"))) {
    TRY(own.execute_batch(
        "INSERT INTO main.sqlite_sequence (name, seq) SELECT name, seq FROM imported.sqlite_sequence"));
  }
  TRY(own.execute_batch("COMMIT"));
  abandon.commit();
  return {};
}

Result<std::optional<std::string>> replace_live_database(Database& database, sql::Connection& staging,
                                                         std::span<const std::string_view> preserved,
                                                         const std::vector<Path>& protected_paths,
                                                         const ReplaceNote& note, std::string_view label) {
  const auto files = lock_backup_files();
  Database::Lock live = database.lock();
  const std::uint32_t retain =
      database.hooks().backup_retain_count ? database.hooks().backup_retain_count() : 10;
  const std::optional<Path> safety =
      TRY(create_backup_file(live.connection(), database.config_dir(), retain, protected_paths));
  if (!preserved.empty()) TRY(restore_preserved_tables(live.connection(), staging, preserved));
  TRY(keep_local_takeover(live.connection(), staging, preserved));
  TRY(staging.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", kReplaceTokenKey,
                      note.token));
  TRY(note_removed_servers(live.connection(), staging));
  // Until the tools' files follow the new data: a kill before that is finished by the next start.
  TRY(staging.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", kReplaceSyncPendingKey,
                      note.operation));
  TRY(write_replace_note(database.config_dir(), note));
  // The one step that changes the live database: SQLite commits the whole copy or nothing.
  reach_write_step(WriteStep::Commit, database.path());
  auto copied = copy_whole_database(staging.raw(), live->raw(), label);
  database.note_content_replaced();
  TRY(std::move(copied));
  return backup_id(safety);
}

}  // namespace

namespace sync_detail {

Path replace_note_path(const Path& config_dir) { return config_dir / "replace-in-progress.json"; }

Result<> write_replace_note(const Path& config_dir, const ReplaceNote& note) {
  return own_files::write_file_atomically(replace_note_path(config_dir), write_json(to_json(note)),
                                          FileAccess::OwnerOnly);
}

void finish_replace(Database& database, LeftUndone& undone) {
  remove_replace_note(database.config_dir(), undone);
  // After the note: a kill in between leaves a token that no note asks about, which the next start drops.
  Database::Lock live = database.lock();
  if (auto cleared = live->execute("DELETE FROM settings WHERE key = ?1", kReplaceTokenKey); !cleared) {
    log::warn("Could not clear the token of a finished replace: {}", cleared.error());
  }
}

void remove_replace_note(const Path& config_dir, LeftUndone& undone) {
  if (auto removed = own_files::delete_file(replace_note_path(config_dir)); !removed) {
    log::warn("Could not remove the note of a replace: {}", removed.error());
    // The next start finds it, and finds the data replaced already: it only says so in the log.
    undone.name(warning(Told::ReplaceNoteLeft, {}, removed.error()));
  }
}

Path old_skills_path(const Path& skills_dir) {
  Path old = skills_dir;
  old.replace_extension("bak");
  return old;
}

std::string new_replace_token() { return new_uuid_simple(); }

Result<std::optional<std::string>> import_sql_text_noted(Database& database, std::string_view text,
                                                         std::span<const std::string_view> preserved,
                                                         const ReplaceNote& note) {
  const std::string script = strip_byte_order_marks(text);
  if (!std::string_view(script)
           .substr(script.find_first_not_of(" \t\r\n\v\f") == std::string::npos
                       ? script.size()
                       : script.find_first_not_of(" \t\r\n\v\f"))
           .starts_with(kSqlExportBanner)) {
    return fail(AppError::localized("backup.sql.invalid_format",
                                    "仅支持导入由 Quilvane 导出的 SQL 备份文件。",
                                    "Only SQL backups exported by Quilvane are supported."));
  }
  const Path staging_path = TRY(create_staging_file(database.config_dir(), "创建临时数据库文件失败"));
  Rollback remove([&] { remove_staging(staging_path); });
  sql::Connection staging = TRY(sql::Connection::open(staging_path));
  if (auto set = staging.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !set) {
    return fail(with_context("设置暂存库 auto_vacuum 失败: ", set.error()));
  }
  // On both ways out the staging database is removed whole: its rollback is only tidiness.
  if (auto ran = run_import_statements(staging, script); !ran) {
    if (!sqlite3_get_autocommit(staging.raw())) (void)staging.execute_batch("ROLLBACK;");
    return fail(std::move(ran).error());
  }
  if (!sqlite3_get_autocommit(staging.raw())) {
    (void)staging.execute_batch("ROLLBACK;");
    return fail(AppError::localized("backup.sql.incomplete_transaction",
                                    "SQL 备份事务未完成，文件可能已截断。",
                                    "The SQL backup transaction is incomplete; the file may be truncated."));
  }
  TRY(check_required_tables(staging));
  TRY(create_tables(staging));
  TRY(apply_schema_migrations(staging, database.hooks().migrations));
  const Path own_path = TRY(create_staging_file(database.config_dir(), "创建临时数据库文件失败"));
  Rollback remove_own([&] { remove_staging(own_path); });
  sql::Connection own = TRY(sql::Connection::open(own_path));
  TRY(copy_rows_into_own_schema(staging, staging_path, own));
  // Before anything reads the data: each value as the store would read it.
  TRY(read_columns_as_the_store_does(own));
  {
    Database::Lock live = database.lock();
    // The data keeps this machine's listen address and brings its own port (`hold_outside_input`): the
    // proxy listens where it does now until it starts again, and then there.
    if (const auto here = TRY(listen_point_of(live.connection()))) {
      std::vector<net::ListenPoint> listen{*here};
      if (const auto theirs = TRY(listen_point_of(own)); theirs && theirs->port != here->port)
        listen.push_back({here->address, theirs->port});
      TRY(refuse_providers_at_proxy_address(own, listen));
    }
    TRY(hold_outside_input(live.connection(), own));
  }
  return replace_live_database(database, own, preserved, {}, note, "替换主数据库");
}

}  // namespace sync_detail

Result<> check_required_tables(sql::Connection& connection) {
  std::vector<std::string> missing;
  for (const std::string_view table : kRequiredTables) {
    if (!TRY(table_exists(connection, table))) missing.emplace_back(table);
  }
  if (missing.empty()) return {};
  const std::string list = join(missing, ", ");
  return fail(AppError::localized(
      "backup.sql.invalid_schema", fmt::format("导入的 SQL 缺少 Quilvane 必需表：{}", list),
      fmt::format("The imported SQL is missing required Quilvane tables: {}", list)));
}

Result<std::optional<std::string>> import_sql_text(Database& database, std::string_view text,
                                                   LeftUndone& undone,
                                                   std::span<const std::string_view> preserved) {
  const ReplaceNote note{.operation = "import", .token = new_replace_token(), .skills_dir = std::nullopt};
  auto imported = import_sql_text_noted(database, text, preserved, note);
  finish_replace(database, undone);
  return imported;
}

Result<std::optional<std::string>> import_sql_from_file(Database& database, const Path& file,
                                                        LeftUndone& undone) {
  if (!path_exists(file)) {
    return fail(AppError::invalid_input(fmt::format("SQL 文件不存在: {}", path_text(file))));
  }
  const std::string text = TRY(read_text_file(file, kDataFileLimit));
  return import_sql_text(database, text, undone);
}

Result<> restore_preserved_tables(sql::Connection& live, sql::Connection& staging,
                                  std::span<const std::string_view> tables) {
  if (auto began = staging.execute_batch("BEGIN DEFERRED"); !began) {
    return fail(with_context("开启恢复事务失败: ", began.error()));
  }
  for (const std::string_view table : tables) {
    if (!TRY(table_exists(live, table)) || !TRY(table_exists(staging, table))) continue;
    const std::vector<std::string> columns = TRY(table_column_names(live, table));
    if (columns.empty()) continue;
    const std::string name = quote_identifier(table);
    if (auto cleared = staging.execute_batch(fmt::format("DELETE FROM {}", name)); !cleared) {
      return fail(with_context(fmt::format("清空表 {} 失败: ", table), cleared.error()));
    }
    std::vector<std::string> quoted;
    std::vector<std::string> parameters;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      quoted.push_back(quote_identifier(columns[i]));
      parameters.push_back(fmt::format("?{}", i + 1));
    }
    sqlite3_stmt* insert = nullptr;
    const std::string insert_sql =
        fmt::format("INSERT INTO {} ({}) VALUES ({})", name, join(quoted, ", "), join(parameters, ", "));
    if (sqlite3_prepare_v2(staging.raw(), insert_sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
      return fail(AppError::database(fmt::format("准备表 {} 插入语句失败: {}", table, staging.error_text())));
    }
    Rollback finalize_insert([&] { sqlite3_finalize(insert); });
    sqlite3_stmt* select = nullptr;
    const std::string select_sql = fmt::format("SELECT {} FROM {}", join(quoted, ", "), name);
    if (sqlite3_prepare_v2(live.raw(), select_sql.c_str(), -1, &select, nullptr) != SQLITE_OK) {
      return fail(AppError::database(fmt::format("读取表 {} 失败: {}", table, live.error_text())));
    }
    Rollback finalize_select([&] { sqlite3_finalize(select); });
    while (true) {
      const int code = sqlite3_step(select);
      if (code == SQLITE_DONE) break;
      if (code != SQLITE_ROW) return fail(AppError::database(live.error_text()));
      for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        sqlite3_bind_value(insert, i + 1, sqlite3_column_value(select, i));
      }
      if (sqlite3_step(insert) != SQLITE_DONE) {
        return fail(AppError::database(fmt::format("恢复表 {} 数据失败: {}", table, staging.error_text())));
      }
      sqlite3_reset(insert);
      sqlite3_clear_bindings(insert);
    }
  }
  if (TRY(table_exists(live, "sqlite_sequence")) && TRY(table_exists(staging, "sqlite_sequence"))) {
    for (const std::string_view table : tables) {
      if (auto cleared = staging.execute("DELETE FROM sqlite_sequence WHERE name = ?1", table); !cleared) {
        return fail(
            with_context(fmt::format("清理表 {} 的 AUTOINCREMENT 序列失败: ", table), cleared.error()));
      }
      const auto seq = live.query_integer(
          "SELECT seq FROM sqlite_sequence\nWHERE name = ?1 ORDER BY rowid DESC LIMIT 1", table);
      if (!seq) return fail(with_context("读取 AUTOINCREMENT 序列失败: ", seq.error()));
      if (!*seq) continue;
      if (auto put = staging.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", table, **seq);
          !put) {
        return fail(with_context(fmt::format("恢复表 {} 的 AUTOINCREMENT 序列失败: ", table), put.error()));
      }
    }
  }
  if (auto committed = staging.execute_batch("COMMIT"); !committed) {
    return fail(with_context("提交恢复事务失败: ", committed.error()));
  }
  return {};
}

Result<std::string> restore_database_from_backup(Database& database, std::string_view filename,
                                                 LeftUndone& undone) {
  TRY(validate_backup_filename(filename));
  const Path source_path = backup_folder(database.config_dir()) / filename;
  {
    const auto files = lock_backup_files();
    if (!path_exists(source_path)) {
      return fail(AppError::invalid_input(fmt::format("Backup file not found: {}", filename)));
    }
  }
  // SQLite would wait on a named pipe of the backup's name; only a regular file is opened.
  if (auto regular = ReadableFile::open(source_path); !regular) return fail(std::move(regular).error());
  sqlite3* source = nullptr;
  if (sqlite3_open_v2(source_path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string error = source ? sqlite3_errmsg(source) : "out of memory";
    sqlite3_close(source);
    return fail(AppError::database(error));
  }
  Rollback close_source([&] { sqlite3_close(source); });
  const Path staging_path = TRY(create_staging_file(database.config_dir(), "创建数据库恢复暂存文件失败"));
  Rollback remove([&] { remove_staging(staging_path); });
  sql::Connection staging = TRY(sql::Connection::open(staging_path));
  TRY(copy_whole_database(source, staging.raw(), "读取数据库备份"));
  sqlite3_close(source);
  source = nullptr;
  TRY(check_database_integrity(staging));
  TRY(check_required_tables(staging));
  TRY(drop_triggers_and_views(staging));
  TRY(enable_incremental_auto_vacuum(staging));
  TRY(create_tables(staging));
  TRY(apply_schema_migrations(staging, database.hooks().migrations));
  TRY(refresh_model_pricing_seed(staging));
  TRY(check_database_integrity(staging));
  {
    // A backup brings its own listen settings whole.
    std::vector<net::ListenPoint> listen;
    {
      Database::Lock live = database.lock();
      if (const auto here = TRY(listen_point_of(live.connection()))) listen.push_back(*here);
    }
    if (const auto theirs = TRY(listen_point_of(staging))) listen.push_back(*theirs);
    TRY(refuse_providers_at_proxy_address(staging, listen));
  }

  const ReplaceNote note{.operation = "restore", .token = new_replace_token(), .skills_dir = std::nullopt};
  auto replaced = replace_live_database(database, staging, {}, {source_path}, note, "恢复主数据库");
  finish_replace(database, undone);
  const std::string id = TRY(std::move(replaced)).value_or("");
  log::info("Database restored from backup: {}, safety backup: {}", filename, id);
  return id;
}

std::optional<InterruptedReplace> settle_interrupted_replace(Database& database) {
  const Path config_dir = database.config_dir();
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  // Staging copies a kill left behind hold keys: they go at once.
  remove_left_temporaries(config_dir, false);
  auto text = read_text_file_if_exists(replace_note_path(config_dir));
  if (!text || !*text) {
    Database::Lock live = database.lock();
    // A token left standing matches no note: the next start clears it again, and a replace writes its own.
    (void)live->execute("DELETE FROM settings WHERE key = ?1", kReplaceTokenKey);
    return std::nullopt;
  }
  auto parsed = from_json_text<ReplaceNote>(**text);
  if (!parsed) {
    log::warn("The note of an interrupted replace cannot be read, removed: {}", parsed.error());
    remove_replace_note(config_dir, unheard);
    return std::nullopt;
  }
  InterruptedReplace outcome{.operation = parsed->operation};
  {
    Database::Lock live = database.lock();
    const auto token = live->query_text("SELECT value FROM settings WHERE key = ?1", kReplaceTokenKey);
    outcome.completed = token && *token && **token == parsed->token;
    // The same: the note, removed below, is what a token is matched against.
    (void)live->execute("DELETE FROM settings WHERE key = ?1", kReplaceTokenKey);
  }
  if (parsed->skills_dir) {
    const Path skills = *parsed->skills_dir;
    const Path old = old_skills_path(skills);
    if (path_exists(old)) {
      std::error_code ignored;
      if (outcome.completed) {
        reach_write_step(WriteStep::Unlink, old);
        std::filesystem::remove_all(old, ignored);
      } else {
        reach_write_step(WriteStep::Unlink, skills);
        std::filesystem::remove_all(skills, ignored);
        reach_write_step(WriteStep::Rename, skills);
        std::filesystem::rename(old, skills, ignored);
        if (ignored)
          log::warn("Could not put the skills folder back from {}: {}", path_text(old), ignored.message());
      }
    }
  }
  if (outcome.completed) {
    log::info("The {} that was cut short had replaced the data in full; the new data stays",
              outcome.operation);
  } else {
    log::warn("The {} that was cut short had not replaced the data; the data is as it was before it",
              outcome.operation);
  }
  remove_replace_note(config_dir, unheard);
  return outcome;
}

}  // namespace quilvane
