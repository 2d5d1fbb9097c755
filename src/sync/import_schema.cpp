/*
 * Builds a scratch database in memory from the schema's tables and migrations, and makes the
 * imported database's explicit indexes match it by name and text. Counters are worked out from the
 * imported rows alone. Both entry points run their statements straight on the connection they are
 * given and open no transaction, so an error leaves the earlier changes in place for the caller to
 * deal with.
 */
#include "sync/import_schema.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "store/schema.h"
#include "sync/sql_export.h"

namespace quilvane {
namespace {

using IndexList = std::map<std::string, std::string>;

Result<IndexList> read_indexes(sql::Connection& connection) {
  IndexList indexes;
  // Automatic indexes of UNIQUE and PRIMARY KEY constraints have no text and cannot be dropped, so
  // they stay out of the comparison.
  sql::Statement rows =
      TRY(connection.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"));
  while (TRY(rows.step())) indexes.emplace(TRY(rows.text(0)), TRY(rows.text(1)));
  return indexes;
}

}  // namespace

Result<> keep_schema_indexes(sql::Connection& staging) {
  sql::Connection fresh = TRY(sql::Connection::open_in_memory());
  TRY(create_tables(fresh));
  TRY(apply_schema_migrations(fresh));
  const IndexList own = TRY(read_indexes(fresh));
  const IndexList found = TRY(read_indexes(staging));
  for (const auto& [name, text] : found) {
    const auto match = own.find(name);
    if (match != own.end() && match->second == text) continue;
    log::warn("[Import] dropped index {}, which the schema does not make", name);
    TRY(staging.execute_batch(fmt::format("DROP INDEX {}", quote_identifier(name))));
  }
  // Runs after the drops: an index with a schema name but another text has freed that name by now.
  for (const auto& [name, text] : own) {
    const auto match = found.find(name);
    if (match != found.end() && match->second == text) continue;
    TRY(staging.execute_batch(text));
  }
  return {};
}

Result<> rebuild_counters(sql::Connection& staging) {
  if (!TRY(table_exists(staging, "sqlite_sequence"))) return {};
  std::vector<std::string> names;
  {
    sql::Statement rows = TRY(staging.prepare("SELECT DISTINCT name FROM sqlite_sequence"));
    while (TRY(rows.step())) {
      if (auto name = TRY(rows.optional_text(0))) names.push_back(std::move(*name));
    }
  }
  TRY(staging.execute_batch("DELETE FROM sqlite_sequence"));
  for (const std::string& name : names) {
    if (name.starts_with("sqlite_") || !TRY(table_exists(staging, name))) continue;
    // A table whose rows all went (or that the data left empty) starts again from none.
    const auto top = TRY(staging.query_integer(
        fmt::format("SELECT max(rowid) FROM {} HAVING count(*) > 0", quote_identifier(name))));
    // HAVING yields no row for an empty table. Rows 3 and 7 give 7, so the next insert gets 8.
    if (!top) continue;
    TRY(staging.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", name, *top));
  }
  return {};
}

}  // namespace quilvane
