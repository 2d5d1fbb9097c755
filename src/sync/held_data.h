// What an import does with the data by the table of whose each part is (`sync/data_table.h`), beside the
// judges of the providers' settings, the servers and the prompts (`sync/import_review.h`): each column read
// as the store reads it, this machine's columns and settings kept as they are here, and the rest of what
// routes a request or runs code (a provider's usage script and request overrides, the universal providers,
// settings keys the table does not name) held in the review; a profile of the data never names what the
// review holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "model/app_type.h"
#include "store/database.h"

namespace quilvane {

/// Each value of `staging` that the store could not read where it stands (a text in an integer column, a
/// negative order) is taken out: the column's default, or nothing; a row whose key cannot be read goes.
Result<> read_columns_as_the_store_does(sql::Connection& staging);

/// This machine's columns and tables (and each column the table does not name) keep what `live` has, by the
/// rows' keys; a row new to this machine takes the column's default.
Result<> keep_machine_columns(sql::Connection& live, sql::Connection& staging);

/// A provider the data puts into the proxy's failover queue that this machine's queue lacks waits in the
/// review (kind "failover queue"); the queue itself is this machine's (`keep_machine_columns`). Run before
/// it.
Result<> list_queued_providers(sql::Connection& live, sql::Connection& staging, JsonArray& listed);

/// The settings keys: this machine's stay as they are here; a key the table does not name keeps this
/// machine's value, and the data's is listed in `listed` (the review's `variables`, kind "setting key").
Result<> judge_settings_keys(sql::Connection& live, sql::Connection& staging, JsonArray& listed);

/// The members of a provider's `meta` that run code or route a request keep this machine's value (none for
/// a provider new here) unless the data's is the same; the data's is listed (kind "meta").
Result<> hold_provider_meta(sql::Connection& live, sql::Connection& staging, JsonArray& listed);

/// A universal provider whose address, key, kind or code differs from this machine's record of the same id,
/// and one new here, is held whole: this machine's record stays (none for a new one), and the data's is
/// listed (kind "universal provider"); so is a record the store could not read.
Result<> hold_universal_providers(sql::Connection& live, sql::Connection& staging, JsonArray& listed);

/// The data's profiles name none of what the review holds: each server a held entry lists (for the tools it
/// is held for) and each held prompt is taken out of them, noted in the entry (`profiles`) so that taking
/// it in puts it back. What a profile names is what the data turns on when it is applied, judged as the
/// data's own flags are: a server that runs code, named for a tool this machine does not have it on for,
/// is held for that tool too, and a prompt that is not this machine's enabled one of its tool is held.
Result<> hold_profile_members(sql::Connection& live, sql::Connection& staging, JsonArray& servers,
                              JsonArray& prompts);

/// The first three lines of a prompt that are not blank, as the review names it.
std::string first_lines_of(std::string_view content);

/// Whether the store reads `record` as the universal provider `id`.
bool universal_record_readable(std::string_view id, const Json& record);

/// Puts a held item of the kinds above back, as the data had it: one of the review's `variables`; false for
/// one of another kind. A universal provider the store could not read stays out
/// (`universal_record_readable`).
Result<bool> put_back_data_item(sql::Connection& live, const Json& item);
/// Puts a taken-in server or prompt back into the profiles it was taken out of.
Result<> put_back_profile_members(sql::Connection& live, const Json& item, std::string_view list);
}  // namespace quilvane
