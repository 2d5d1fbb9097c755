// What a command's held writes change in each file, as the note it leaves before it makes them, so that a
// start after a kill can lay that change over the files as it finds them, or take it back out of them.
#pragma once

#include <vector>

#include "base/json.h"
#include "platform/file_readings.h"

namespace quilvane {

/// What the held writes change, file by file: the keys each one sets and removes, from the file as the
/// command read it. A file whose keys cannot be told is noted whole.
Json noted_file_changes(const std::vector<StagedWrites::Write>& writes);

/// A noted write laid over the files as they are now: what was changed in them since stays.
Result<> lay_noted_files(const Json& files);

/// A noted write taken back out of the files as they are now: each key it set goes back to what it held
/// before where it still holds what the write put there, so that what was changed in them since stays. A
/// file noted whole or removed holds nothing to take back and is left as it is.
Result<> take_noted_files_back(const Json& files);

}  // namespace quilvane
