// Each app's system-prompt entries, and the one enabled entry projected into the app's prompt file. The file
// may hold text written by hand: no operation replaces or empties text that no entry holds without saving it
// first as a backup entry, and a file that cannot be read is never overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/left_undone.h"
#include "base/ordered_map.h"
#include "model/app_type.h"
#include "model/prompt.h"
#include "platform/write_plan.h"
#include "store/database.h"

namespace quilvane {

/// In stored order (creation time, then id). For a tool whose file is its state (Pi) the enabled flag is
/// derived: the first entry whose text equals the file's.
Result<OrderedMap<Prompt>> list_prompts_for_app(Database& database, AppType app);
/// Saves the entry; an enabled one is written to the file and becomes the only enabled one, and a disabled
/// one empties the file when no entry of the app is enabled.
Result<> upsert_prompt_for_app(Files& files, Database& database, AppType app, std::string_view id,
                               Prompt prompt, LeftUndone& undone);
/// Refuses the enabled entry; an id the app does not have is not an error.
Result<> delete_prompt_for_app(Database& database, AppType app, std::string_view id);
/// Makes the entry the only enabled one and writes its text to the file.
Result<> enable_prompt_for_app(Files& files, Database& database, AppType app, std::string_view id,
                               LeftUndone& undone);

/// Stores the current file as a new disabled entry and gives its id.
Result<std::string> import_prompt_from_file_for_app(Files& files, Database& database, AppType app,
                                                    LeftUndone& undone);
/// Nothing when the file does not exist.
Result<std::optional<std::string>> get_prompt_file_content_for_app(Files& files, AppType app);
/// Imports the app's non-blank prompt file as its first entry, when the app has none. Gives 0 or 1.
Result<std::size_t> import_prompts_from_live_files(Files& files, Database& database, AppType app);
/// The start-up step: when no app has any entry, imports every app's prompt file. Never fails.
void import_prompts_at_startup(Files& files, Database& database);
/// At start: a change of a prompt file and its entries that a kill cut short is finished as it was noted,
/// before the next change could take the file's old text for the enabled entry's hand edit.
void finish_interrupted_prompt_change(Files& files, Database& database);

/// Writes the app's first enabled entry into its file again; fails, after writing, when several are enabled.
Result<> sync_prompt_to_app(Files& files, Database& database, AppType app);
/// The re-projection after the database was replaced: every app's enabled entry written again. One error
/// names every app that failed; the others are written all the same.
Result<> sync_prompts_to_apps(Files& files, Database& database);

/// The id of the first entry whose text equals `text` byte for byte.
std::optional<std::string> find_prompt_id_by_content(const OrderedMap<Prompt>& prompts,
                                                     const std::optional<std::string>& text);
/// "backup-<seconds>", or with "-2", "-3", ... appended when the list holds it already.
std::string unique_backup_prompt_id(const OrderedMap<Prompt>& prompts, std::int64_t seconds);

}  // namespace quilvane
