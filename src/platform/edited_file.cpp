/*
 * Guards a whole-file save by comparing a hash of the file's present bytes with the revision its
 * editor was handed.
 */
#include "platform/edited_file.h"

#include "base/crypto.h"
#include "base/told.h"
#include "platform/write_plan.h"

namespace quilvane {

EditedFile edited_file(std::optional<std::string> text) {
  // "missing" can't be a hex digest, so an absent file and an empty one never share a revision.
  if (!text) return EditedFile{false, std::string(kMissingRevision), ""};
  std::string revision = sha256_hex(*text);
  return EditedFile{true, std::move(revision), std::move(*text)};
}

Result<> write_edited_file(Files& files, const Path& path, std::string_view expected_revision,
                           std::string_view text, std::string_view label) {
  const EditedFile now = edited_file(TRY(files.read_text_file_if_exists(path)));
  // An expected "missing" thus creates the file only while there still is none.
  if (now.revision != expected_revision) {
    return fail(AppError::conflict(fmt::format("{} changed outside Quilvane: {}", label, path.string()))
                    .told_as(Told::FileChangedOutside, {path_text(path)}));
  }
  return files.write_file_atomically(path, text);
}

}  // namespace quilvane
