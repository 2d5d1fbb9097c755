// Every kind of temporary file or folder this program makes, in one table: each maker names its entries
// here, and the start removes what a kill left of every kind, wherever the program writes.
//
// The start takes an entry for a temporary by its name, its type (a folder copy a folder of this account's,
// every other kind a regular file of this account's: never a folder or a link of the user's that took such a
// name) and its owner, and puts a file set aside back where its name is missing, whatever it is. Each
// replaced file and each folder built beside its place notes its folder in the table of places
// (`temporary-places` in the configuration folder) before its temporary is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quilvane {

enum class TemporaryKind {
  /// `write_file_atomically`'s copy beside its target: "<target>.tmp.<pid>.<time>.<counter>".
  ReplacedFile,
  /// A copy beside a file: "<target>.aside.<pid>.<time>.<counter>". A replacement never leaves the name
  /// missing; a laid-over write that could not lay another program's write back over ours keeps there what
  /// the
  /// file should hold, as earlier versions kept the file moved aside while a new copy took its name. The
  /// start
  /// puts one back where the name is missing, and keeps it where the name holds something else.
  SetAside,
  /// A database backup while SQLite writes it: ".quilvane-backup-<unique>.tmp", with SQLite's journals.
  DatabaseCopy,
  /// An SQL import's or a restore's staging database: ".quilvane-staging-<unique>.db", with its journals.
  StagingDatabase,
  /// A folder built beside its place before it takes it (a skill's copy): ".<name>.tmp-<pid>-<unique>".
  FolderCopy,
  /// A folder in the system's temporary folder that a downloaded snapshot's skills are unpacked into:
  /// "quilvane-sync-<pid>-<unique>", `unique` six characters (`mkdtemp`'s "XXXXXX").
  DownloadUnpack,
};

/// The name of a temporary of `kind`: `base` is the target's path (ReplacedFile) or name (FolderCopy), and
/// unused by the others; `unique` tells it apart from the others of the same process.
std::string temporary_name(TemporaryKind kind, std::string_view base, std::string_view unique);

/// Whether an entry of this name is a temporary of any kind that no running process owns. Those named
/// without a process id (the database copies) are taken as left over: only the start asks, before anything
/// writes them.
bool is_left_temporary(std::string_view name);

/// Removes from `folder`, and from every folder below it when `below` (links are not followed), each entry
/// that `is_left_temporary`, and puts a file set aside back in its place where that name is missing; gives
/// how many went or went back. Never fails.
std::size_t remove_left_temporaries(const Path& folder, bool below);

/// Removes from `folder` (the system's temporary folder) each folder a downloaded snapshot was unpacked into
/// that a kill left there: named as the program names them, a folder of this account's whose process is gone
/// and last changed before this process started, so that another one's download under way is left alone
/// however long it has been unpacked. Gives how many went.
/// Never fails.
std::size_t remove_left_download_folders(const Path& folder);

// Where temporaries are made: every folder one was made in, kept in a file, so that the start finds what a
// kill left wherever it was (beside an export the user placed anywhere, in a tool's memory folder).

/// Keeps the places in `file` (in the configuration folder), reading those it holds. Set once, at start,
/// before anything writes; until then no place is kept.
void keep_temporary_places_in(const Path& file);
/// Notes `folder` as one a temporary is about to be made in: a folder the file does not hold yet is written
/// to it first, and a failure to write it fails the caller, so that no temporary is made unnoted.
Result<> note_temporary_place(const Path& folder);
/// Every folder noted, this run's and earlier ones'.
std::vector<Path> temporary_places();

}  // namespace quilvane
