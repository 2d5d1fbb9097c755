// The statements of an imported SQL text, run one at a time: each is judged by what it asks SQLite for before
// it runs, and only what an export writes is let through, within a time budget.
#include "sync/import_statements.h"

#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "sync/sql_import.h"

namespace quilvane::sync_detail {
namespace {

/// The functions a table's or an index's own definition may call: cheap ones that the schema uses, such as
/// the COALESCE of an expression index. Nothing else runs, so an index cannot make every later write slow.
constexpr std::string_view kSchemaFunctions[] = {"coalesce", "ifnull", "nullif", "lower", "upper",
                                                 "length",   "abs",    "trim",   "substr"};

/// What one statement of an import asked the authorizer for. The export writes only its tables and indexes,
/// rows as INSERT … VALUES, the counters of `sqlite_sequence`, two pragmas and the transaction: a statement
/// of any other kind is refused, and the first refusal names it.
struct StatementCheck {
  enum class Kind { None, CreateTable, CreateIndex, Insert, DeleteCounters, Pragma, Transaction };
  Kind kind = Kind::None;
  bool mixed = false;             ///< Two kinds in one statement (CREATE TABLE … AS SELECT, say).
  std::string target;             ///< The table created, indexed or filled.
  std::vector<std::string> read;  ///< Tables whose columns the statement reads.
  bool selects = false;
  std::string refused;  ///< What was denied, for the error.

  void set(Kind next, std::string_view table) {
    if (kind != Kind::None && (kind != next || target != table)) mixed = true;
    kind = next;
    target = std::string(table);
  }
  void refuse(std::string what) {
    if (refused.empty()) refused = std::move(what);
  }
};

/// The words of an action that is never part of an export, for the error that names it.
std::string describe_refused_action(int action, std::string_view first, std::string_view second) {
  const auto named = [&](std::string_view words, std::string_view name) {
    return name.empty() ? std::string(words) : fmt::format("{} {}", words, name);
  };
  switch (action) {
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER: return named("CREATE TRIGGER", first);
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW: return named("CREATE VIEW", first);
    case SQLITE_CREATE_TEMP_TABLE: return named("CREATE TEMP TABLE", first);
    case SQLITE_CREATE_TEMP_INDEX: return named("CREATE TEMP INDEX", first);
    case SQLITE_CREATE_VTABLE: return named("CREATE VIRTUAL TABLE", first);
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE: return named("DROP TABLE", first);
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX: return named("DROP INDEX", first);
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER: return named("DROP TRIGGER", first);
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW: return named("DROP VIEW", first);
    case SQLITE_DROP_VTABLE: return named("DROP VIRTUAL TABLE", first);
    case SQLITE_ALTER_TABLE: return named("ALTER TABLE", second);
    case SQLITE_UPDATE: return named("UPDATE", first);
    case SQLITE_DELETE: return named("DELETE FROM", first);
    case SQLITE_INSERT: return named("INSERT INTO", first);
    case SQLITE_READ: return named("SELECT FROM", first);
    case SQLITE_SELECT: return "SELECT";
    case SQLITE_PRAGMA: return named("PRAGMA", first);
    case SQLITE_ATTACH: return named("ATTACH", first);
    case SQLITE_DETACH: return named("DETACH", first);
    case SQLITE_REINDEX: return named("REINDEX", first);
    case SQLITE_ANALYZE: return named("ANALYZE", first);
    case SQLITE_FUNCTION: return fmt::format("{}()", second);
    case SQLITE_SAVEPOINT: return named("SAVEPOINT", second);
    case SQLITE_RECURSIVE: return "WITH RECURSIVE";
    default: return fmt::format("action {}", action);
  }
}

bool is_schema_table(std::string_view table) {
  return table == "sqlite_master" || table == "sqlite_schema" || table == "sqlite_temp_master";
}

int authorize_import_statement(void* context, int action, const char* first_text, const char* second_text,
                               const char* database_text, const char*) {
  auto& check = *static_cast<StatementCheck*>(context);
  const std::string_view first = first_text ? first_text : "";
  const std::string_view second = second_text ? second_text : "";
  const std::string_view database = database_text ? database_text : "";
  using Kind = StatementCheck::Kind;
  bool allowed = database.empty() || database == "main";
  if (allowed) {
    switch (action) {
      case SQLITE_CREATE_TABLE:
        // SQLite makes `sqlite_sequence` along with the first AUTOINCREMENT table, and refuses the name
        // to anyone else.
        if (!first.starts_with("sqlite_")) check.set(Kind::CreateTable, first);
        break;
      case SQLITE_CREATE_INDEX:
        // A table's UNIQUE and PRIMARY KEY constraints make its automatic indexes.
        if (check.kind != Kind::CreateTable || check.target != second) check.set(Kind::CreateIndex, second);
        break;
      case SQLITE_INSERT:
        // Creating a table or an index writes its row of the schema table.
        if (!is_schema_table(first)) check.set(Kind::Insert, first);
        break;
      case SQLITE_UPDATE: allowed = is_schema_table(first); break;
      case SQLITE_DELETE:
        allowed = first == "sqlite_sequence";
        if (allowed) check.set(Kind::DeleteCounters, first);
        break;
      case SQLITE_READ:
        if (!is_schema_table(first)) check.read.emplace_back(first);
        break;
      case SQLITE_SELECT: check.selects = true; break;  // A VALUES list of several rows is a compound select.
      case SQLITE_REINDEX: break;                       // Creating an index fills it.
      case SQLITE_FUNCTION:
        allowed = std::ranges::any_of(
            kSchemaFunctions, [&](std::string_view name) { return equals_ignore_case(name, second); });
        break;
      case SQLITE_PRAGMA:
        allowed = equals_ignore_case(first, "foreign_keys") || equals_ignore_case(first, "user_version");
        if (allowed) check.set(Kind::Pragma, first);
        break;
      case SQLITE_TRANSACTION: check.set(Kind::Transaction, first); break;
      default: allowed = false;
    }
  }
  if (allowed) return SQLITE_OK;
  log::warn("SQL 导入拒绝了越界语句: action={} arg1={} arg2={}", action, first, second);
  check.refuse(describe_refused_action(action, first, second));
  return SQLITE_DENY;
}

/// Whether what the statement asked for, taken together, is one statement of the kind an export writes:
/// "" when it is, else what is wrong with it (nothing when its kind is wrong, which its text shows).
std::optional<std::string> judge_statement(const StatementCheck& check, sqlite3_stmt* statement) {
  using Kind = StatementCheck::Kind;
  if (sqlite3_stmt_isexplain(statement)) return "EXPLAIN";
  if (check.kind == Kind::None || check.mixed) return std::nullopt;
  const bool creates = check.kind == Kind::CreateTable || check.kind == Kind::CreateIndex;
  // A definition reads only its own table's columns (CHECK, an index's columns); rows are literal values.
  for (const std::string& table : check.read) {
    if (!creates || table != check.target) return fmt::format("SELECT FROM {}", table);
  }
  if (check.selects && check.kind != Kind::Insert) return "SELECT";
  return "";
}

/// The start of a statement's text, its leading blanks and comment lines passed over, for an error about it.
std::string statement_head(std::string_view text) {
  for (;;) {
    const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    if (!text.starts_with("--")) break;
    const std::size_t end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  text = text.substr(0, text.find('\n'));
  if (text.size() > 60) text = text.substr(0, 60);
  return to_valid_utf8(text);
}

/// The statement by its start, and what in it was refused when its start does not show it.
std::string name_statement(std::string_view text, std::string_view refused) {
  std::string head = statement_head(text);
  if (!refused.empty() && head.find(refused) == std::string::npos) head += fmt::format(" ({})", refused);
  return head;
}

AppError refused_statement_error(std::string_view what) {
  return AppError::localized(
      "backup.sql.refused_statement",
      fmt::format("执行 SQL 导入失败: SQL 备份中有导出不会写入的语句: {}", what),
      fmt::format("The SQL backup holds a statement that an export never writes: {}", what));
}

std::optional<std::chrono::milliseconds>& time_budget_override() {
  static std::optional<std::chrono::milliseconds> budget;
  return budget;
}

}  // namespace

std::chrono::milliseconds import_time_budget(std::size_t script_bytes) {
  if (const auto& budget = time_budget_override()) return *budget;
  return std::chrono::seconds(60) + std::chrono::seconds(script_bytes >> 20);
}

void set_import_time_budget(std::optional<std::chrono::milliseconds> budget) {
  time_budget_override() = budget;
}

Result<> run_import_statements(sql::Connection& staging, const std::string& script) {
  StatementCheck check;
  const auto deadline = std::chrono::steady_clock::now() + sync_detail::import_time_budget(script.size());
  bool timed_out = false;
  struct Progress {
    std::chrono::steady_clock::time_point deadline;
    bool* timed_out;
  } progress{deadline, &timed_out};
  // SQLite reads the text up to its first zero byte: what follows would be left out without a word.
  if (script.find('\0') != std::string::npos) return fail(refused_statement_error("a zero byte"));
  sqlite3* db = staging.raw();
  sqlite3_set_authorizer(db, &authorize_import_statement, &check);
  sqlite3_progress_handler(
      db, 1000,
      [](void* context) -> int {
        auto& state = *static_cast<Progress*>(context);
        if (std::chrono::steady_clock::now() < state.deadline) return 0;
        *state.timed_out = true;
        return 1;
      },
      &progress);
  Rollback uninstall([&] {
    sqlite3_set_authorizer(db, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
  });
  const char* next = script.c_str();
  while (*next) {
    check = StatementCheck{};
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db, next, -1, &statement, &tail);
    Rollback finalize([&] { sqlite3_finalize(statement); });
    if (prepared != SQLITE_OK) {
      if (!check.refused.empty()) return fail(refused_statement_error(name_statement(next, check.refused)));
      return fail(AppError::database(fmt::format("执行 SQL 导入失败: {}", staging.error_text())));
    }
    const std::string_view text(next, static_cast<std::size_t>(tail - next));
    next = tail;
    if (!statement) continue;  // White space or a comment.
    if (const auto wrong = judge_statement(check, statement); !wrong || !wrong->empty()) {
      return fail(refused_statement_error(name_statement(text, wrong.value_or(""))));
    }
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW) code = sqlite3_step(statement);
    if (code != SQLITE_DONE) {
      if (!check.refused.empty()) return fail(refused_statement_error(name_statement(text, check.refused)));
      if (timed_out) {
        return fail(AppError::localized("backup.sql.timed_out", "执行 SQL 导入超时，已放弃导入。",
                                        "The SQL import took too long and was given up."));
      }
      return fail(AppError::database(fmt::format("执行 SQL 导入失败: {}", staging.error_text())));
    }
  }
  return {};
}

}  // namespace quilvane::sync_detail
