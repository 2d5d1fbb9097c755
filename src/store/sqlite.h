// A thin layer over SQLite: one connection, cached prepared statements, parameters bound by position and
// columns read by type. Every failure is an `AppError::database` with SQLite's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/record.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quilvane::sql {

/// Binds NULL.
struct Null {};
inline constexpr Null null;

class Connection;

/// A prepared statement in use. Reset and given back to its connection's cache when it goes.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  /// Parameters count from 1, as in "?1".
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t number);
  Statement& bind(int index, int number) { return bind(index, static_cast<std::int64_t>(number)); }
  Statement& bind(int index, unsigned number) { return bind(index, static_cast<std::int64_t>(number)); }
  Statement& bind(int index, std::uint64_t number) { return bind(index, static_cast<std::int64_t>(number)); }
  Statement& bind(int index, bool flag) { return bind(index, static_cast<std::int64_t>(flag ? 1 : 0)); }
  Statement& bind(int index, double number);
  Statement& bind(int index, Null);
  /// A named enum binds as the text it is stored as, so that columns keep their ids.
  template <NamedEnum E>
  Statement& bind(int index, E value) {
    return bind(index, enum_name(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, null);
  }

  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  /// True while there is a row to read. A failed bind surfaces here.
  Result<bool> step();
  /// Runs to the end and gives the number of rows changed.
  Result<int> run();

  // Columns count from 0. A NULL or a value of another storage class fails unless the reader is optional.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  /// Any non-zero integer is true.
  Result<bool> boolean(int column) const;
  /// A real, or an integer taken as one.
  Result<double> real(int column) const;
  bool is_null(int column) const;
  int column_count() const;
  std::string column_name(int column) const;
  /// The value as JSON: text, integer, finite real, else null; a non-finite real gives nothing.
  std::optional<Json> cell(int column) const;

 private:
  friend class Connection;
  struct Cached;
  Statement(Connection& connection, sqlite3_stmt* statement, Cached* cached);
  AppError column_type_error(int column) const;
  void note_bind(int code);

  Connection* connection_;
  sqlite3_stmt* statement_;
  Cached* cached_;
  int bind_error_ = 0;
};

class Connection {
 public:
  /// Read-write, created when missing, URI names allowed, without SQLite's own mutex: callers serialise.
  static Result<Connection> open(const Path& path);
  /// Read-only and never created, with a short busy timeout: for another program's database, which that
  /// program may hold open in WAL mode meanwhile. Its text is read with invalid bytes replaced by U+FFFD.
  static Result<Connection> open_read_only(const Path& path);
  /// A private in-memory database.
  static Result<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  /// Runs statements separated by semicolons, without parameters.
  Result<> execute_batch(std::string_view sql);
  /// Prepared once per connection and reused.
  Result<Statement> prepare(std::string_view sql);

  /// One statement with parameters; gives the number of rows it changed.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    Statement statement = TRY(prepare(sql));
    statement.bind_all(args...);
    return statement.run();
  }

  /// Column 0 of the first row as an integer, or nothing when there is no row.
  template <class... Args>
  Result<std::optional<std::int64_t>> query_integer(std::string_view sql, const Args&... args) {
    Statement statement = TRY(prepare(sql));
    statement.bind_all(args...);
    if (!TRY(statement.step())) return std::nullopt;
    return TRY(statement.integer(0));
  }
  /// Column 0 of the first row as optional text; nothing when there is no row.
  template <class... Args>
  Result<std::optional<std::optional<std::string>>> query_text(std::string_view sql, const Args&... args) {
    Statement statement = TRY(prepare(sql));
    statement.bind_all(args...);
    if (!TRY(statement.step())) return std::nullopt;
    return TRY(statement.optional_text(0));
  }

  std::int64_t last_insert_rowid() const;
  /// SQLite's text for the last failure on this connection.
  std::string error_text() const;
  AppError error() const { return AppError::database(error_text()); }
  /// Whether the last failure was the disk (or the database's page limit) being full, or an I/O error:
  /// what may pass once space returns.
  bool last_failure_was_for_space() const;
  sqlite3* raw() const { return db_; }

  /// Called with the table's name for every row inserted, updated or deleted.
  void set_change_hook(std::function<void(std::string_view table)> hook);
  /// Called as each write transaction commits, the lock still held; must not touch the connection.
  void set_commit_hook(std::function<void()> hook);

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement::Cached>> cache_;
  std::unique_ptr<std::function<void(std::string_view)>> change_hook_;
  std::unique_ptr<std::function<void()>> commit_hook_;
  bool replace_invalid_text_ = false;
};

/// "SAVEPOINT name", rolled back and released when it goes unless `release` succeeded.
class [[nodiscard]] Savepoint {
 public:
  static Result<Savepoint> begin(Connection& connection, std::string_view name);
  Savepoint(Savepoint&& other) noexcept;
  ~Savepoint();
  Result<> release();

 private:
  Savepoint(Connection& connection, std::string_view name) : connection_(&connection), name_(name) {}
  Connection* connection_;
  std::string name_;
};

/// "BEGIN DEFERRED", rolled back when it goes unless `commit` succeeded.
class [[nodiscard]] Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  ~Transaction();
  Result<> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace quilvane::sql
