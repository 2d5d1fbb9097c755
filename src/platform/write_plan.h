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

/// What the file functions do with the writes of the work run under it (`run`), on the thread that runs it
/// and only while it runs: a task, a timer or a worker that the work starts is under no plan but one it
/// runs under itself.
///
/// `laid_over()`: the file functions remember what the work read of each file the change layer knows (the
/// first reading, of files up to `kLargeToolFileLimit`) and what it wrote. A write of a file so known reads
/// it again just before its rename, and where it changed meanwhile writes the change laid over it; a write
/// that slipped in between that reading and the rename is found in the replaced file and laid over too. A
/// file a reader of the work could not read for its size is never written over, removed or renamed by it,
/// whatever else read it (the write fails with `Told::FileTooLarge`, naming the file and its size), and
/// neither is a file the layer knows that is larger than a settings file is read to and that the work never
/// read (a snapshot taken to be put back is no reading). A laid-over plan run within another joins it: the
/// outermost holds the readings, for the whole command.
///
/// `held()`: the writes and deletions of files are held instead of made, and the file functions read the
/// files as held; a plan it runs within still judges them (and remembers, and lays over, once they are
/// made). The caller notes what they will change, then makes them (`make_held_write`).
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

  /// Runs `work` under the plan, and gives what it gives.
  template <class Work>
  decltype(auto) run(Work&& work) {
    const InForce in_force(*this);
    return std::forward<Work>(work)();
  }

  /// What a held plan held: the last write of each file, in the order first written. It holds nothing
  /// after.
  std::vector<HeldWrite> release() { return std::exchange(held_, {}); }

 private:
  enum class Kind { LaidOver, Held };
  explicit WritePlan(Kind kind, bool as_read = false) : kind_(kind), as_read_(as_read) {}

  /// Puts the plan in force on its thread for as long as it lives.
  class InForce {
   public:
    explicit InForce(WritePlan& plan);
    ~InForce();
    InForce(const InForce&) = delete;
    InForce& operator=(const InForce&) = delete;

   private:
    WritePlan& plan_;
    WritePlan* outer_ = nullptr;
    bool joined_ = false;
  };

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

/// What the laid-over plan in force read of the file: none when there is no such plan or it has no reading
/// of it, a reading of nothing when it found no file.
std::optional<std::optional<std::string>> file_reading(const Path& file);
/// Tells the laid-over plan in force what the work put in the file by other means than the file functions.
void note_file_written(const Path& file, const std::optional<std::string>& bytes);

/// Makes one held write as the file functions make it under the plan in force (under a laid-over one, a
/// change laid over the file as it is).
Result<> make_held_write(const HeldWrite& write);

}  // namespace quilvane
