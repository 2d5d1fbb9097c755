// A hook told of each read of a file's bytes from the disk, the way the write step hook is told of each
// step of a write: the tests stand another program beside this one with it, which writes the file right
// after one chosen read.
#pragma once

#include <functional>

#include "base/path.h"

namespace quilvane {

/// Told just after each read of a whole file from the disk by the file functions (a snapshot's too; not a
/// reading a plan serves from what it holds), on the thread that read it. An empty function removes it.
void set_read_hook(std::function<void(const Path& file)> hook);

/// Told of each write of a file made under no laid-over plan (by a plain function of `platform/files.h`, or
/// a handle of no such plan), before it is made: the tests check with it that no writer of a tool's file
/// writes as given. An empty function removes it.
void set_unplanned_write_hook(std::function<void(const Path& file)> hook);

}  // namespace quilvane
