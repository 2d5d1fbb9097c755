/*
 * Wraps the SQLite C API: connections, statements, savepoints and transactions report failure as
 * Result values. Connection::prepare lends a Statement from a cache keyed by SQL text; the caller
 * binds, steps and reads columns, and the Statement's destructor gives it back. A Statement points
 * at its Connection and often at a cache entry, so the Connection must stay in place and open
 * while a Statement lives. Savepoint and Transaction send their control statements through
 * execute_batch and undo their work on destruction unless they were ended successfully.
 */
#include "store/sqlite.h"

#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/text.h"
#include "platform/files.h"

namespace quilvane::sql {
namespace {

/// BEGIN, COMMIT, ROLLBACK, SAVEPOINT and RELEASE: what a test's refusal of statements leaves alone.
bool is_transaction_control(std::string_view sql) {
  // Nine characters are enough for the longest word tested, "savepoint"; " ROLLBACK TO x;" is cut
  // to "rollback ". Only the start of the text counts, so a batch is classed by its first
  // statement.
  const std::string head = ascii_lower(trim(sql).substr(0, 9));
  return head.starts_with("begin") || head.starts_with("commit") || head.starts_with("rollback") ||
         head.starts_with("savepoint") || head.starts_with("release") || head.starts_with("end");
}

}  // namespace

// A cache entry. The Connection owns the statement and finalizes it in close(); in_use is set
// while a Statement holds it, so that two users never step the same sqlite3_stmt.
struct Statement::Cached {
  sqlite3_stmt* statement = nullptr;
  bool in_use = false;
};

// A null `cached` means this object owns the statement and must finalize it; otherwise it only
// borrows it.
Statement::Statement(Connection& connection, sqlite3_stmt* statement, Cached* cached)
    : connection_(&connection), statement_(statement), cached_(cached) {}

// The source is left with a null statement_, which its destructor checks, so the statement is
// given back once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement::~Statement() {
  if (!statement_) return;
  if (cached_) {
    sqlite3_reset(statement_);
    // A reset keeps the bound values, so they are cleared separately; otherwise the next user of
    // the same SQL would inherit any parameter it did not bind.
    sqlite3_clear_bindings(statement_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(statement_);
  }
}

// Binds return the Statement for chaining and cannot report failure themselves. The first bad code
// is kept, later good binds do not erase it, and step() returns it before running anything.
void Statement::note_bind(int code) {
  if (code != SQLITE_OK && bind_error_ == 0) bind_error_ = code;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before
  // step().
  note_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  note_bind(sqlite3_bind_int64(statement_, index, number));
  return *this;
}

Statement& Statement::bind(int index, double number) {
  note_bind(sqlite3_bind_double(statement_, index, number));
  return *this;
}

Statement& Statement::bind(int index, Null) {
  note_bind(sqlite3_bind_null(statement_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) return fail(AppError::database(sqlite3_errstr(bind_error_)));
  // Transaction control reads as read-only, so that a refused statement never leaves a transaction open.
  // The hook is told the statement with its values, so that a test can tell which row it writes.
  if (statement_fault_hook_set() && !sqlite3_stmt_busy(statement_) && !sqlite3_stmt_readonly(statement_)) {
    // The busy test limits the question to the first step of a run. The expanded text is allocated
    // by SQLite and must be freed with sqlite3_free; when it is null, the SQL with its
    // placeholders is used instead, and freeing null does nothing.
    char* expanded = sqlite3_expanded_sql(statement_);
    const bool refused = injected_statement_fault(expanded ? expanded : sqlite3_sql(statement_));
    sqlite3_free(expanded);
    if (refused) return fail(AppError::database(sqlite3_errstr(SQLITE_FULL)));
  }
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(connection_->error());
}

Result<int> Statement::run() {
  // The loop sits in a lambda so that a failed step leaves only the lambda, and the reset below
  // still runs.
  auto finished = [&]() -> Result<int> {
    while (TRY(step())) {
    }
    // SQLite counts the latest finished INSERT, UPDATE or DELETE on the connection, so the number
    // is read before anything else can run there.
    return sqlite3_changes(connection_->raw());
  }();
  // Ready to be bound and run again.
  sqlite3_reset(statement_);
  // The old values stay bound after the reset; only the remembered failure is dropped. Without the
  // reset, a new bind would be refused as misuse.
  bind_error_ = 0;
  return finished;
}

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// For example, text(0) on an integer in a column named n gives "Invalid column type Integer at
// index: 0, name: n".
AppError Statement::column_type_error(int column) const {
  return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        storage_class_name(sqlite3_column_type(statement_, column)), column,
                                        column_name(column)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

int Statement::column_count() const { return sqlite3_column_count(statement_); }

std::string Statement::column_name(int column) const {
  // SQLite returns null for a column out of range or when memory runs out; that becomes an empty
  // name.
  const char* name = sqlite3_column_name(statement_, column);
  return name ? name : "";
}

Result<std::string> Statement::text(int column) const {
  // The type is tested before the value is fetched, because fetching may convert the value and
  // make its type meaningless.
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return fail(column_type_error(column));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The length is asked after the text, so it describes the same UTF-8 bytes, and text with an
  // embedded zero byte is read whole.
  const std::string_view read(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  // Another program's text may hold any bytes; what we hand on is UTF-8.
  if (connection_->replace_invalid_text_ && !is_valid_utf8(read)) return to_valid_utf8(read);
  // SQLite's buffer lasts only until the next step, reset or conversion, so a copy is returned.
  return std::string(read);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // Only NULL becomes nothing; a value of another class still fails in text().
  if (is_null(column)) return std::nullopt;
  return TRY(text(column));
}

Result<std::int64_t> Statement::integer(int column) const {
  // Nothing is converted: a real 3.0 or the text "3" is an error here.
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return fail(column_type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return TRY(integer(column));
}

Result<bool> Statement::boolean(int column) const { return TRY(integer(column)) != 0; }

Result<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  // A whole number in a column without REAL affinity is stored as an integer, so 5 is accepted and
  // read as 5.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_error(column));
  return sqlite3_column_double(statement_, column);
}

std::optional<Json> Statement::cell(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    // The type was just checked, so text() has a value to dereference; going through it also
    // applies the invalid-byte replacement.
    case SQLITE_TEXT: return Json(*text(column));
    case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(statement_, column)));
    case SQLITE_FLOAT: {
      const double number = sqlite3_column_double(statement_, column);
      // JSON has no infinity, so this returns no value at all, which a caller can tell apart from
      // the JSON null given for NULL and blobs.
      if (!std::isfinite(number)) return std::nullopt;
      return Json(number);
    }
    default: return Json();
  }
}

// ---- Connection

Connection::Connection(sqlite3* db) : db_(db) {}

// SQLite holds raw pointers to the hook functions. Moving the unique_ptrs keeps those functions at
// the same address, so registered hooks go on working without being set again.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      change_hook_(std::move(other.change_hook_)),
      commit_hook_(std::move(other.commit_hook_)),
      replace_invalid_text_(other.replace_invalid_text_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before its hooks are replaced, so it never points at a freed
    // function.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    change_hook_ = std::move(other.change_hook_);
    commit_hook_ = std::move(other.commit_hook_);
    replace_invalid_text_ = other.replace_invalid_text_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!db_) return;
  // Statements borrowed from the cache must be gone by now, as their destructors would touch a
  // finalized statement. One-off copies may remain: sqlite3_close_v2 defers the real close until
  // they are finalized.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached->statement);
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// `wrap` is a lambda written inside a Connection member, because the constructor is private and
// this free function cannot call it.
Result<Connection> open_with(const std::string& name, int flags, Result<Connection> (*wrap)(sqlite3*)) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message lives in it, so it
    // is copied before the handle is closed.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return fail(AppError::database(message));
  }
  // With extended codes off, sqlite3_errcode gives primary codes, which last_failure_was_for_space
  // compares: a write error shows as SQLITE_IOERR (10), not SQLITE_IOERR_WRITE (778).
  sqlite3_extended_result_codes(db, 0);
  return wrap(db);
}

}  // namespace

Result<Connection> Connection::open(const Path& path) {
  return open_with(path_text(path),
                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                   [](sqlite3* db) -> Result<Connection> { return Connection(db); });
}

Result<Connection> Connection::open_read_only(const Path& path) {
  return open_with(path_text(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                   [](sqlite3* db) -> Result<Connection> {
                     // Waits up to two seconds for another connection's lock before giving up as
                     // busy.
                     sqlite3_busy_timeout(db, 2000);
                     Connection connection(db);
                     connection.replace_invalid_text_ = true;
                     return connection;
                   });
}

Result<Connection> Connection::open_in_memory() {
  return open_with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                   [](sqlite3* db) -> Result<Connection> { return Connection(db); });
}

Result<> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  if (!is_transaction_control(text) && injected_statement_fault(text))
    return fail(AppError::database(sqlite3_errstr(SQLITE_FULL)));
  char* message = nullptr;
  // Execution stops at the first failure. Earlier statements of the batch keep their effect unless
  // a surrounding transaction is rolled back.
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : error_text();
    sqlite3_free(message);
    return fail(AppError::database(error));
  }
  return {};
}

// The key is the exact text, and entries stay until the connection closes, so values belong in
// parameters: SQL with values pasted in would add an entry for each one.
Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  auto found = cache_.find(key);
  if (found != cache_.end() && !found->second->in_use) {
    found->second->in_use = true;
    return Statement(*this, found->second->statement, found->second.get());
  }
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in the text is compiled, since the pointer to the rest is not asked
  // for.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK) {
    return fail(error());
  }
  // Blank text or a lone comment compiles without error to a null statement.
  if (!statement) return fail(AppError::database("empty statement"));
  // A statement already in use (a nested query of the same text) gets a one-off copy.
  if (found != cache_.end()) return Statement(*this, statement, nullptr);
  auto cached = std::make_unique<Statement::Cached>();
  cached->statement = statement;
  cached->in_use = true;
  // The pointer is taken before the entry moves into the map; the entry is on the heap, so its
  // address holds as the map grows.
  Statement::Cached* held = cached.get();
  cache_.emplace(std::move(key), std::move(cached));
  return Statement(*this, statement, held);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

// Ask right after the failure, as the next call on the connection may replace the code.
bool Connection::last_failure_was_for_space() const {
  const int code = sqlite3_errcode(db_);
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

void Connection::set_change_hook(std::function<void(std::string_view table)> hook) {
  if (!hook) {
    // SQLite is told to forget the pointer before the function behind it is freed.
    sqlite3_update_hook(db_, nullptr, nullptr);
    change_hook_.reset();
    return;
  }
  // The function lives on the heap because SQLite keeps its raw address until the hook is
  // replaced.
  change_hook_ = std::make_unique<std::function<void(std::string_view)>>(std::move(hook));
  sqlite3_update_hook(
      db_,
      [](void* context, int, const char*, const char* table, sqlite3_int64) {
        (*static_cast<std::function<void(std::string_view)>*>(context))(table ? table : "");
      },
      change_hook_.get());
}

void Connection::set_commit_hook(std::function<void()> hook) {
  if (!hook) {
    sqlite3_commit_hook(db_, nullptr, nullptr);
    commit_hook_.reset();
    return;
  }
  commit_hook_ = std::make_unique<std::function<void()>>(std::move(hook));
  sqlite3_commit_hook(
      db_,
      [](void* context) {
        (*static_cast<std::function<void()>*>(context))();
        return 0;  // Zero lets the commit go on.
      },
      commit_hook_.get());
}

// ---- Savepoints and transactions

Result<Savepoint> Savepoint::begin(Connection& connection, std::string_view name) {
  // The name is pasted in unquoted, so it must be a plain SQL identifier. Outside a transaction,
  // SAVEPOINT opens one, and releasing it commits.
  TRY(connection.execute_batch(fmt::format("SAVEPOINT {};", name)));
  return Savepoint(connection, name);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}

// ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow.
Savepoint::~Savepoint() {
  if (!connection_) return;
  // Undone on a way out whose own failure is the caller's answer; a destructor has no one else to tell.
  (void)connection_->execute_batch(fmt::format("ROLLBACK TO {};", name_));
  (void)connection_->execute_batch(fmt::format("RELEASE {};", name_));
}

Result<> Savepoint::release() {
  // On failure connection_ stays set and the destructor rolls back. After success it is null, so
  // release() must not be called again.
  TRY(connection_->execute_batch(fmt::format("RELEASE {};", name_)));
  connection_ = nullptr;
  return {};
}

Result<Transaction> Transaction::begin(Connection& connection) {
  // SQLite refuses a BEGIN inside a transaction; nested work needs a Savepoint. DEFERRED takes no
  // lock until the first read or write.
  TRY(connection.execute_batch("BEGIN DEFERRED"));
  return Transaction(connection);
}

Transaction::~Transaction() {
  // Undone on a way out whose own failure is the caller's answer; a destructor has no one else to tell.
  if (connection_) (void)connection_->execute_batch("ROLLBACK");
}

Result<> Transaction::commit() {
  // A COMMIT that fails, for example because the database is busy, leaves connection_ set, so the
  // destructor rolls back.
  TRY(connection_->execute_batch("COMMIT"));
  connection_ = nullptr;
  return {};
}

}  // namespace quilvane::sql
