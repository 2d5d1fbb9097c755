// What a command's held writes change in each file, as the note it leaves before it makes them, so that a
// start after a kill can lay that change over the files as it finds them, or take it back out of them.
#pragma once

#include <vector>

#include "base/json.h"
#include "platform/write_plan.h"

namespace quilvane {

/// The functions below read and write the files through `files`, the handle of the plan the work runs under.
///
/// What the held writes change, file by file: the keys each one sets and removes, from the file as the
/// command read it (the reading of the laid-over plan of `files`, else the file as it is). A file whose keys
/// cannot be told is noted whole. A login file (`login`, a tool's file of
/// an account's tokens) is noted by a digest of what the write leaves in it alone, since the note is no place
/// for a secret.
Json noted_file_changes(Files& files, const std::vector<HeldWrite>& writes,
                        const std::optional<Path>& login = std::nullopt);

/// Whether the noted login file no longer holds what it held before the write (true where none is noted):
/// the write reached it, or the tool renewed the login since.
Result<bool> noted_login_reached(Files& files, const Json& noted_files);

/// A noted write laid over the files as they are now: what was changed in them since stays. A file whose
/// texts are noted gets the text the write would have made, with what was changed in the file since laid over
/// it, so that it holds what that text holds beyond its keys (the comments of a provider's stored copy) as
/// after a write that was not cut. A login file is left as it is.
Result<> lay_noted_files(Files& files, const Json& noted_files);

/// Whether the noted write reached any of its files: one of them holds a value it set.
Result<bool> noted_write_reached(Files& files, const Json& noted_files);

/// One key that a noted write changes and that was changed in its file since, to another value.
struct KeyMet {
  Path file;
  std::vector<std::string> key;
};
/// The keys where a noted write and a change of the files made since meet.
Result<std::vector<KeyMet>> noted_keys_met(Files& files, const Json& noted_files);

/// A noted write taken back out of the files as they are now: each key it set goes back to what it held
/// before where it still holds what the write put there, so that what was changed in them since stays. A
/// file whose texts are noted gets the text the write read again, with what was changed in the file since
/// the write laid over it, so that it holds what it held beyond its keys (its comments) before the write. A
/// file that the write did not reach (none of the values it set is there) is left as it is, so that a key
/// both removed by hand and by the write stays removed. A file noted whole or removed holds nothing to take
/// back and is left as it is; a login file that still holds what the write left in it is removed, so that
/// the login it wrote goes, and left as it is otherwise.
Result<> take_noted_files_back(Files& files, const Json& noted_files);

}  // namespace quilvane
