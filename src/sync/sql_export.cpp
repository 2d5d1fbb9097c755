/*
 * Renders a SQLite database as a script that rebuilds it: a header, the schema, the rows, then the
 * AUTOINCREMENT counters, with the schema and data inside one transaction. `write_sql_export`
 * appends the parts to one string in that order, and `dump_table` adds each table's rows as
 * batched INSERT statements. Values are read through `Query` and turned into literals by storage
 * class rather than by declared column type. The public exports work on an in-memory copy and
 * differ in which tables' rows they leave out. The first error ends the export, and no partial
 * text is returned.
 */
#include "sync/sql_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "store/backup.h"
#include "store/schema.h"

namespace quilvane {
namespace {

// Whichever of the two limits is met first ends the INSERT: 450 small rows become statements of
// 200, 200 and 50.
constexpr std::size_t kRowsPerInsert = 200;
constexpr std::size_t kBytesPerInsert = 1'048'576;

// The literal must read back as REAL: 3.0 prints as `3`, which SQL would take for an integer, so
// `.0` is added. NaN has no literal and becomes NULL, which is also how SQLite stores it.
std::string real_literal(double value) {
  if (std::isnan(value)) return "NULL";
  // SQL has no word for infinity here; a literal beyond the range of a double overflows to it when
  // read.
  if (std::isinf(value)) return value > 0 ? "9.0e999" : "-9.0e999";
  if (value == 0 && std::signbit(value)) return "-0.0";
  // Fixed notation writes out every zero: the largest double has 309 digits before the point, and
  // the smallest ones need over 320 characters, so a usual small buffer would not do.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Text becomes a quoted string with inner quotes doubled, `it's` giving `'it''s'`. Text with a NUL
// or broken UTF-8 cannot stand in the script as it is, so its bytes go out in hex: `a`, NUL, `b`
// gives `CAST(X'610062' AS TEXT)`.
std::string text_literal(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) {
    return fmt::format("CAST({} AS TEXT)", sql_blob_literal(text));
  }
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

/// The literal of one column of the current row, by its storage class.
std::string column_literal(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return fmt::format("{}", sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: return real_literal(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return text_literal(std::string_view(data ? data : "", sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a blob of length zero; the empty string stands in for
      // it, so the value comes out as `X''` and not as NULL.
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
      return sql_blob_literal(std::string_view(data ? data : "", sqlite3_column_bytes(statement, column)));
    }
    default: return "NULL";
  }
}

bool is_excluded(std::string_view table, std::span<const std::string_view> excluded) {
  return std::ranges::find(excluded, table) != excluded.end();
}

/// A prepared statement read with SQLite's own calls, for the storage class of every value.
class Query {
 public:
  static Result<Query> prepare(sql::Connection& connection, const std::string& text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.raw(), text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return fail(connection.error());
    }
    return Query(connection, statement);
  }
  // The source is left with a null statement, which `sqlite3_finalize` ignores, so the statement
  // is finalized once.
  Query(Query&& other) noexcept
      : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}
  ~Query() { sqlite3_finalize(statement_); }

  Result<bool> step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return fail(connection_->error());
  }
  sqlite3_stmt* raw() const { return statement_; }
  std::string text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, sqlite3_column_bytes(statement_, column)) : std::string();
  }

 private:
  Query(sql::Connection& connection, sqlite3_stmt* statement)
      : connection_(&connection), statement_(statement) {}
  // Not owned: the connection must outlive the query, which asks it for the error text.
  sql::Connection* connection_;
  sqlite3_stmt* statement_;
};

Result<> dump_table(sql::Connection& connection, const std::string& table, std::string& out) {
  const std::vector<std::string> columns = TRY(table_column_names(connection, table));
  if (columns.empty()) return {};
  std::vector<std::string> quoted;
  for (const std::string& column : columns) quoted.push_back(quote_identifier(column));
  const std::string column_list = join(quoted, ", ");
  Query rows =
      TRY(Query::prepare(connection, fmt::format("SELECT {} FROM {}", column_list, quote_identifier(table))));
  const std::string head = fmt::format("INSERT INTO {} ({}) VALUES ", quote_identifier(table), column_list);
  std::string statement;
  std::size_t in_statement = 0;
  const auto close = [&] {
    if (in_statement == 0) return;
    out += statement;
    out += ";\n";
    statement.clear();
    in_statement = 0;
  };
  while (TRY(rows.step())) {
    std::string tuple = "(";
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
      if (i > 0) tuple += ", ";
      tuple += column_literal(rows.raw(), i);
    }
    tuple += ')';
    // Counts what is still to come: the comma, the tuple and the closing `;` with its newline. The
    // first row of a statement is not held to the limit, so a row above 1 MiB goes out in a
    // statement of its own.
    if (in_statement > 0 && statement.size() + 1 + tuple.size() + 2 > kBytesPerInsert) close();
    if (in_statement == 0) {
      statement = head + tuple;
    } else {
      statement += ',';
      statement += tuple;
    }
    if (++in_statement == kRowsPerInsert) close();
  }
  // Writes the last, partly filled batch; an empty table leaves nothing to write.
  close();
  return {};
}

AppError sequence_error(std::string_view what, const AppError& cause) {
  return AppError::database(fmt::format("{}{}", what, cause.detail()));
}

// Carries the counters over because they can be ahead of the rows: with ids up to 7 left and a
// counter of 10, the next id must be 11, not 8.
Result<> dump_sqlite_sequence(sql::Connection& connection, std::span<const std::string_view> excluded,
                              std::string& out) {
  // SQLite makes this table only once a table with AUTOINCREMENT has been created.
  if (!TRY(table_exists(connection, "sqlite_sequence"))) return {};
  auto rows = Query::prepare(connection, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
  if (!rows) return fail(sequence_error("读取 AUTOINCREMENT 序列失败: ", rows.error()));
  std::vector<std::string> tuples;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(sequence_error("查询 AUTOINCREMENT 序列失败: ", more.error()));
    if (!*more) break;
    const std::string name = rows->text(0);
    if (is_excluded(name, excluded)) continue;
    tuples.push_back(fmt::format("({}, {})", text_literal(name), column_literal(rows->raw(), 1)));
  }
  // Running the row INSERTs has already filled this table, and it has no unique key, so without
  // the DELETE a table would end up with two counters. It must therefore come after the rows.
  out += "DELETE FROM sqlite_sequence;\n";
  if (!tuples.empty()) {
    out += "INSERT INTO sqlite_sequence (name, seq) VALUES ";
    out += join(tuples, ",");
    out += ";\n";
  }
  return {};
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Bytes are taken as unsigned so that both halves index the digits: 0x4F gives 4 and 15, written
// `4F`.
std::string sql_blob_literal(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out + "'";
}

Result<std::vector<std::string>> table_column_names(sql::Connection& connection, std::string_view table) {
  Query info = TRY(Query::prepare(connection, fmt::format("PRAGMA table_info({})", quote_identifier(table))));
  std::vector<std::string> names;
  while (TRY(info.step())) names.push_back(info.text(1));
  return names;
}

Result<std::string> write_sql_export(sql::Connection& connection,
                                     std::span<const std::string_view> excluded) {
  const std::string generated = format_utc_time(now(), "%Y-%m-%d %H:%M:%S");
  // A version that cannot be read counts as 0 and does not fail the export.
  const std::int64_t version = connection.query_integer("PRAGMA user_version;").value_or(0).value_or(0);
  // The banner has to come first, as the import checks for it. `foreign_keys` is set outside the
  // transaction because SQLite ignores it inside one; with it off, tables can be filled in name
  // order even where a child comes before its parent.
  std::string out = fmt::format(
      "{}\n-- 生成时间: {}\n-- user_version: {}\nPRAGMA foreign_keys=OFF;\nPRAGMA user_version={};\n"
      "BEGIN TRANSACTION;\n",
      kSqlExportBanner, generated, version, version);

  // Only tables and indexes: the program makes no trigger and no view, and one that a file brought in would
  // run on the user's data wherever the export is imported.
  std::vector<std::string> tables;
  {
    // Tables sort before indexes, so each index finds its table. Indexes that SQLite makes for a
    // UNIQUE or PRIMARY KEY have no SQL and are left out; the CREATE TABLE brings them back.
    Query schema = TRY(
        Query::prepare(connection,
                       "SELECT type, name, tbl_name, sql\n"
                       "                 FROM sqlite_master\n"
                       "                 WHERE sql NOT NULL AND type IN ('table','index','trigger','view')\n"
                       "                 ORDER BY type='table' DESC, name"));
    while (TRY(schema.step())) {
      const std::string type = schema.text(0);
      const std::string name = schema.text(1);
      // Names starting with `sqlite_` are reserved, and a CREATE for one would fail when the
      // script is run.
      if (name.starts_with("sqlite_") || type == "trigger" || type == "view") continue;
      out += schema.text(3);
      out += ";\n";
      if (type == "table") tables.push_back(name);
    }
  }
  for (const std::string& table : tables) {
    if (!is_excluded(table, excluded)) TRY(dump_table(connection, table, out));
  }
  TRY(dump_sqlite_sequence(connection, excluded, out));
  // The import refuses a script that ends with its transaction open, so a text cut off before this
  // COMMIT is not taken for a whole one.
  out += "COMMIT;\nPRAGMA foreign_keys=ON;\n";
  return out;
}

Result<std::string> export_sql_snapshot(Database& database) {
  // Nothing is excluded here, so the rows of the local-only tables are part of the user's own
  // export.
  sql::Connection copy = TRY(snapshot_database_to_memory(database));
  return write_sql_export(copy, {});
}

Result<std::string> export_sql_for_sync(Database& database) {
  sql::Connection copy = TRY(snapshot_database_to_memory(database));
  return write_sql_export(copy, kSyncLocalOnlyTables);
}

Result<> export_sql_to_file(Database& database, const Path& file) {
  // The text is complete before the disk is touched: a failed export leaves an earlier file as it
  // was.
  const std::string text = TRY(export_sql_snapshot(database));
  // A bare name such as `out.sql` has no parent folder to create.
  if (file.has_parent_path()) TRY(create_folders(file.parent_path()));
  return own_files::write_file_atomically(file, text, FileAccess::OwnerOnly);
}

}  // namespace quilvane
