// Every kind of temporary file or folder this program makes, in one table: each maker names its entries
// here, and the start removes what a kill left of every kind, wherever the program writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quilvane {

enum class TemporaryKind {
  /// `write_file_atomically`'s copy beside its target: "<target>.tmp.<pid>.<time>.<counter>".
  ReplacedFile,
  /// A database backup while SQLite writes it: ".quilvane-backup-<unique>.tmp", with SQLite's journals.
  DatabaseCopy,
  /// An SQL import's or a restore's staging database: ".quilvane-staging-<unique>.db", with its journals.
  StagingDatabase,
  /// A folder built beside its place before it takes it (a skill's copy): ".<name>.tmp-<pid>-<unique>".
  FolderCopy,
};

/// The name of a temporary of `kind`: `base` is the target's path (ReplacedFile) or name (FolderCopy), and
/// unused by the others; `unique` tells it apart from the others of the same process.
std::string temporary_name(TemporaryKind kind, std::string_view base, std::string_view unique);

/// Whether an entry of this name is a temporary of any kind that no running process owns. Those named
/// without a process id (the database copies) are taken as left over: only the start asks, before anything
/// writes them.
bool is_left_temporary(std::string_view name);

/// Removes from `folder`, and from every folder below it when `below` (links are not followed), each entry
/// that `is_left_temporary`; gives how many went. Never fails.
std::size_t remove_left_temporaries(const Path& folder, bool below);

}  // namespace quilvane
