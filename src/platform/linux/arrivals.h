// What arrives in a folder while a file of it is replaced on a file system that cannot exchange two names. A
// rename there replaces whatever holds the name at that moment, and a write another program renamed over the
// file just before ours would go with it: each file that arrived in the folder is held open just before the
// last look, so that the one renamed over the file in between can still be read once ours took its place.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/files.h"
#include "platform/linux/file_descriptor.h"

namespace quilvane::replacing {

class Arrivals {
 public:
  /// Watches the folder of `target` from now on; where the watch cannot be made, nothing is held or found.
  explicit Arrivals(const Path& target);

  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  /// Holds open each file made, written or renamed in the folder since, but the target and `ours`, looking
  /// again until nothing more arrived; a name written again is held as its newest file.
  void hold(const Path& ours);

  /// What took the target's name after `hold` and before `ours` was renamed over it.
  struct Overtaken {
    bool happened = false;
    /// What it held, where it was held open; none where it was made in the moment or came from elsewhere.
    std::optional<std::string> content;
  };
  Overtaken before_ours(const Path& ours);

 private:
  /// Calls `seen(mask, cookie, name)` for each event queued, in order, until it answers false.
  template <typename Seen>
  void drain(Seen seen);

  Path folder_;
  std::string name_;
  FileDescriptor watch_;
  FileDescriptor folder_descriptor_;
  std::map<std::string, FileDescriptor> held_;
};

/// Reads what the open file holds, from its start, up to `max_bytes`.
Result<std::string> read_held(int descriptor, const Path& named, std::size_t max_bytes);

}  // namespace quilvane::replacing
