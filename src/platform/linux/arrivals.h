// What arrives in a folder while a file of it is replaced on a file system that cannot exchange two names. A
// rename there replaces whatever holds the name at that moment, and a write another program renamed over the
// file just before ours would go with it. So ours is renamed only where nothing but ours arrived in the
// folder since the round looked at the file: another program writing there now is waited out (`quiet`). The
// files written there in the moments before the watch began are held open, so that one renamed over the file
// in the last moment can still be read once ours took its place (`before_ours`).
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
  /// Watches the folder of `target` from now on. Where the watch cannot be made (the log says so once), the
  /// files' change times stand in for it: what was written in the folder since is still seen by `quiet`, and
  /// nothing is held or found by `before_ours`.
  explicit Arrivals(const Path& target);

  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  /// Holds open each file of the folder written in the last moments, but the target and `ours`: a write
  /// another program began before the watch, which it may rename over the target later.
  void hold(const Path& ours);

  /// Whether nothing but `ours` was made, written or renamed in the folder since the watch began (nor since
  /// the last call): where something was, another program is writing there now.
  bool quiet(const Path& ours);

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
  /// When the round began, by the clock the files' change times are taken from.
  timespec began_{};
  FileDescriptor folder_descriptor_;
  std::map<std::string, FileDescriptor> held_;
};

/// Reads what the open file holds, from its start, up to `max_bytes`.
Result<std::string> read_held(int descriptor, const Path& named, std::size_t max_bytes);

}  // namespace quilvane::replacing
