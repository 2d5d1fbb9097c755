// What the schema alone makes in an imported database: its indexes and the counters of its AUTOINCREMENT
// tables. The data brings no index of its own and no counter that its rows do not show.
#pragma once

#include "store/database.h"

namespace quilvane {

/// Only the indexes a fresh database of this version has survive in `staging`, as the schema writes them: an
/// index of the data's own would stay in every later export (one that makes a second row of a tool
/// impossible, say).
Result<> keep_schema_indexes(sql::Connection& staging);
/// The counters of `staging`'s AUTOINCREMENT tables from its rows: a counter at the top of its range would
/// make every later insert fail, and travel on in every export.
Result<> rebuild_counters(sql::Connection& staging);

}  // namespace quilvane
