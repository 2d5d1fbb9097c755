// Running an imported SQL text's statements under a guard that lets through only what an export writes.
#pragma once

#include <string>

#include "base/result.h"
#include "store/sqlite.h"

namespace quilvane::sync_detail {

/// Runs the statements of an export one at a time, each checked by the authorizer before it runs, all of
/// them within the time budget (`import_time_budget`). A statement of a kind an export never writes is
/// refused, and so is a zero byte in the text.
Result<> run_import_statements(sql::Connection& staging, const std::string& script);

}  // namespace quilvane::sync_detail
