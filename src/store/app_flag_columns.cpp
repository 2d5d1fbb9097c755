/*
 * Builds the SQL text for the flag columns and moves their values, each time walking
 * `keys.tools()` in order, so that columns, parameters and values pair up by position.
 */
#include "store/app_flag_columns.h"

#include <fmt/format.h>

namespace quilvane {
namespace {

// Passes `each` the tool and its position from 0; without tools the text is empty.
template <class Each>
std::string joined(const AppKeys& keys, Each each) {
  std::string text;
  int index = 0;
  for (const AppType app : keys.tools()) {
    if (index > 0) text += ", ";
    text += each(app, index++);
  }
  return text;
}

}  // namespace

std::string flag_column(AppType app) { return fmt::format("enabled_{}", app_id(app)); }

std::string flag_columns(const AppKeys& keys) {
  return joined(keys, [](AppType app, int) { return flag_column(app); });
}

std::string flag_parameters(const AppKeys& keys, int first) {
  // With `first` 9, the third tool has index 2 and gets "?11".
  return joined(keys, [first](AppType, int index) { return fmt::format("?{}", first + index); });
}

std::string flag_assignments(const AppKeys& keys, int first) {
  return joined(keys, [first](AppType app, int index) {
    return fmt::format("{} = ?{}", flag_column(app), first + index);
  });
}

void bind_flags(sql::Statement& statement, int first, const AppKeys& keys, const AppFlags& flags) {
  int index = first;
  for (const AppType app : keys.tools()) statement.bind(index++, flags.get(app));
}

Result<> read_flags(const sql::Statement& row, int first, const AppKeys& keys, AppFlags& flags) {
  int column = first;
  // A failed read returns here, with the flags of earlier tools already overwritten.
  for (const AppType app : keys.tools()) flags.set(app, TRY(row.boolean(column++)));
  return {};
}

}  // namespace quilvane
