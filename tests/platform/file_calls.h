// The C library's calls that change the disk, stood in front of for the tests of the file layer
// (`file_calls.cpp`): what each test sets here is what those calls do.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace file_calls {

/// What the target held at the moment each file was synchronised, by the synchronised file's path.
extern std::vector<std::pair<std::string, std::string>>* observed_syncs;
extern std::string watched_target;
/// While set, each call that changes the disk is noted here by its name, in turn with the steps the file
/// layer tells of.
extern std::vector<std::string>* observed_changes;
/// While set, an exchange of two names, and a rename that must not replace, are refused as a file system
/// that cannot exchange refuses every rename but the plain one.
extern bool refuse_exchange;
/// While set, called once after the next plain rename, as another program that writes just after it.
extern std::function<void()> after_rename;
/// While set, called once before the next plain rename, as another program that writes just after the last
/// look at the file, before the rename that follows it.
extern std::function<void()> before_rename;
/// While set, a hard link is refused as most FUSE mounts refuse it.
extern bool refuse_links;
/// While set, each call that changes the disk looks after it whether this name is there, and counts the
/// times it was missing.
extern std::string name_watched;
extern int name_missing;

}  // namespace file_calls
