// What a command read of the files it writes, so that each of its writes is a change laid over the file as it
// is at that moment, never the old reading written back; and writes held back until the change they make is
// known and noted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

/// While it lives, the file functions of its thread remember what they read of each file the change layer
/// knows (the first reading, of files up to `kLargeToolFileLimit`) and what they wrote.
/// `write_file_atomically` of a file so known reads it again just before its rename, and where it changed
/// meanwhile writes the change laid over it; a write that slipped in between that reading and the rename is
/// found in the replaced file and laid over too. A file a reader of the command could not read for its size
/// is never written over, removed or renamed by it, whatever else read it (the write fails with
/// `Told::FileTooLarge`, naming the file and its size), and neither is a file the layer knows that is larger
/// than a settings file is read to and that the command never read (a snapshot taken to be put back is no
/// reading). Scopes of one thread nest: the outermost holds the readings, for the whole command.
class [[nodiscard]] FileReadings {
 public:
  FileReadings();
  ~FileReadings();
  FileReadings(const FileReadings&) = delete;
  FileReadings& operator=(const FileReadings&) = delete;

 private:
  bool outermost_;
};

/// What the thread's command read of the file: none when it has no reading of it, a reading of nothing when
/// it found no file.
std::optional<std::optional<std::string>> file_reading(const Path& file);
/// Tells the readings of what the command put in the file by other means than the file functions.
void note_file_written(const Path& file, const std::optional<std::string>& bytes);

/// While it lives, the writes and deletions of files on its thread are held instead of made, and the file
/// functions read the files as held. The caller notes what they will change, then makes them.
class [[nodiscard]] StagedWrites {
 public:
  struct Write {
    Path path;                         ///< as the write named it, links followed
    std::optional<std::string> bytes;  ///< nothing: deleted
    FileAccess access = FileAccess::KeepExisting;
  };

  StagedWrites();
  ~StagedWrites();
  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;

  /// Stops holding, and gives what was held: the last write of each file, in the order first written.
  std::vector<Write> release();

 private:
  std::vector<Write> held_;
  StagedWrites* outer_;
  bool released_ = false;
  friend struct StagedAccess;
};

/// Makes one held write as the file functions make it (a change laid over the file as it is).
Result<> make_staged_write(const StagedWrites::Write& write);

}  // namespace quilvane
