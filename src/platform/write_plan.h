// How the writes of a piece of work are made: written as given, laid over the files as they are at that
// moment by what the work read of them, or held until the change they make is known and noted. The work says
// which by the plan it runs under; a write outside any plan replaces the file with the bytes as given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace quilvane {

/// Lays a command's write over what the file holds now: `read` is what the command read of it (nothing: it
/// found no file), `written` what it writes given that, `now` what the file holds (nothing: no file). Gives
/// the text to write instead, or fails with the reason.
using ChangeLayer =
    std::function<Result<std::string>(const Path& file, const std::optional<std::string>& read,
                                      std::string_view written, const std::optional<std::string>& now)>;
/// Whether the layer can tell the keys of a file (by its language); only such files are remembered.
using LayerKnows = std::function<bool(const Path& file)>;
/// `app/` plugs in the one that knows the files' languages. Empty functions remove it: nothing is remembered.
void set_change_layer(LayerKnows knows, ChangeLayer layer);

/// A write a held plan took instead of making it.
struct HeldWrite {
  Path path;                         ///< as the write named it, links followed
  std::optional<std::string> bytes;  ///< nothing: deleted
  FileAccess access = FileAccess::KeepExisting;
};

class WritePlan;
class Files;

/// The plans a file function works under: the outermost laid-over one, which holds the readings, and the
/// innermost held one. A `Files` handle carries them to the function, which hands them to every step it
/// takes.
struct PlansInForce {
  WritePlan* reading = nullptr;
  WritePlan* holding = nullptr;
};

/// What the file functions of a `Files` handle do with the writes of the work run under the plan (`run`):
/// the plan reaches a write through the handle the work is given, which the work passes to each call that
/// reads or writes under it, on whatever thread; a handle of no plan (`Files no_plan;`) is under none, and so
/// is every plain function of `platform/files.h` and `platform/own_files.h`, on the plan's own thread too. A
/// task, a timer or a worker that the work starts is under no plan but one it runs under itself, or the one
/// whose handle it is handed.
///
/// `laid_over()`: the handle's functions remember what the work read of each file the change layer knows
/// (the first reading, of files up to `kLargeToolFileLimit`) and what it wrote. A write of a file so known
/// reads it again just before its rename, and where it changed meanwhile writes the change laid over it; a
/// write that slipped in between that reading and the rename is found in the replaced file and laid over
/// too. A file a reader of the work could not read for its size is never written over, removed or renamed
/// by it, whatever else read it (the write fails with `Told::FileTooLarge`, naming the file and its size),
/// and neither is a file the layer knows that is larger than a settings file is read to and that the work
/// never read (a snapshot taken to be put back is no reading). A laid-over plan run within another (given
/// the outer work's handle) joins it: the outermost holds the readings, for the whole command.
///
/// `held()`: the writes and deletions of files are held instead of made, and the handle's functions read
/// the files as held; a plan it runs within still judges them (and remembers, and lays over, once they are
/// made). The caller notes what they will change, then makes them (`Files::make_held_write`, on the handle
/// of the plan it runs within).
///
/// `held_as_read()`: held, and a file the laid-over plan it runs within has a reading of is read as that
/// reading (what the work first read of it, or last wrote), not as it is by now: what the writes change is
/// then a change of what the work read, and what another program wrote since is laid over them when they
/// are made, as its own.
class [[nodiscard]] WritePlan {
 public:
  static WritePlan laid_over() { return WritePlan(Kind::LaidOver); }
  static WritePlan held() { return WritePlan(Kind::Held); }
  static WritePlan held_as_read() { return WritePlan(Kind::Held, true); }

  WritePlan(const WritePlan&) = delete;
  WritePlan& operator=(const WritePlan&) = delete;

  /// Runs `work` under the plan alone, handing it the handle whose functions are the plan's, and gives what
  /// it gives.
  template <class Work>
  decltype(auto) run(Work&& work);
  /// Runs `work` under the plan within the plans of `within`, the handle of the work it is part of.
  template <class Work>
  decltype(auto) run(Files& within, Work&& work);

  /// What a held plan held: the last write of each file, in the order first written. It holds nothing
  /// after.
  std::vector<HeldWrite> release() { return std::exchange(held_, {}); }

 private:
  enum class Kind { LaidOver, Held };
  explicit WritePlan(Kind kind, bool as_read = false) : kind_(kind), as_read_(as_read) {}

  /// The plans of `within` with this one in force, for as long as it lives: a laid-over plan within
  /// another joins it; a held one holds in place of the one it runs within.
  class InForce;

  Kind kind_;
  /// Held: the files are read as the laid-over plan read them.
  bool as_read_;
  /// Laid over: what the work read of each file and wrote since, by the name of the file it reaches; and the
  /// files it could not read for their size, with that size, which it never writes over.
  std::map<Path, std::optional<std::string>> known_;
  std::map<Path, std::uint64_t> too_large_;
  /// Held: the writes held, in the order first written.
  std::vector<HeldWrite> held_;
  friend struct PlanAccess;
};

/// The file functions of `platform/files.h` as the plans a handle carries make them (see `WritePlan`). The
/// work a plan runs is handed one, and hands it on to every call that reads or writes under the plan: a
/// call's signature says so by taking it. `Files no_plan;` is the handle of work under no plan, always by
/// that name. A handle lives no longer than the run that made it, and is neither copied nor moved.
class Files {
 public:
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  bool path_exists(const Path& path);
  bool is_file(const Path& path);

  Result<std::string> read_file(const Path& path, std::size_t max_bytes = kSettingsFileLimit);
  Result<std::string> read_text_file(const Path& path, std::size_t max_bytes = kSettingsFileLimit);
  Result<std::optional<std::string>> read_text_file_if_exists(const Path& path,
                                                              std::size_t max_bytes = kSettingsFileLimit);

  /// Replaces the file, durably, creating its folder first: by one rename, or under a laid-over plan as
  /// `platform/linux/laid_over_write.cpp` says, where a file system that cannot exchange two names changes
  /// how. A symbolic link is written through, unless the link guard refuses it. Under no plan the file takes
  /// the bytes as given; under a laid-over plan that read the file they are laid over what it holds then, and
  /// a write it cannot lay or that keeps meeting changes fails; under a held plan the write is held, not
  /// made.
  Result<> write_file_atomically(const Path& target, std::string_view bytes,
                                 FileAccess access = FileAccess::KeepExisting);
  /// Succeeds when there is no such file. Held under a held plan, as a write is; after it a laid-over plan
  /// knows the file as absent.
  Result<> delete_file(const Path& path);
  /// Made at once under any plan, which forgets what it knew of both names. A deletion and a rename are
  /// refused, as a write is, where the plan may not touch the file.
  Result<> rename_file(const Path& from, const Path& to);
  Result<> copy_file_with_context(const Path& source, const Path& destination);
  Result<Path> keep_damaged_copy(const Path& file);

  Result<FileSnapshot> capture_file_snapshot(Path path);
  Result<> restore_file_snapshot(const FileSnapshot& snapshot);

  /// What the laid-over plan read of the file: none when there is no such plan or it has no reading of it,
  /// a reading of nothing when it found no file.
  std::optional<std::optional<std::string>> reading(const Path& file);
  /// Tells the laid-over plan what the work put in the file by other means than the file functions.
  void note_written(const Path& file, const std::optional<std::string>& bytes);
  /// Makes one write that a held plan run within this handle's plans held, as these plans make it (under a
  /// laid-over one, a change laid over the file as it is).
  Result<> make_held_write(const HeldWrite& write);

 private:
  explicit Files(PlansInForce plans) : plans_(plans) {}

  PlansInForce plans_;
  friend class WritePlan;
};

class WritePlan::InForce {
 public:
  InForce(WritePlan& plan, const PlansInForce& within);
  ~InForce();
  InForce(const InForce&) = delete;
  InForce& operator=(const InForce&) = delete;

  Files& files() { return files_; }

 private:
  WritePlan& plan_;
  Files files_;
  bool joined_ = false;
};

template <class Work>
decltype(auto) WritePlan::run(Work&& work) {
  Files no_plan;
  return run(no_plan, std::forward<Work>(work));
}

template <class Work>
decltype(auto) WritePlan::run(Files& within, Work&& work) {
  InForce in_force(*this, within.plans_);
  return std::forward<Work>(work)(in_force.files());
}

}  // namespace quilvane
