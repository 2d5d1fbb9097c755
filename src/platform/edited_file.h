// A file the window edits whole while its tool writes it too (Hermes' memory, OpenClaw's workspace and daily
// memory): the window is handed the text with the revision it was read at, and its save replaces the file
// only where the file still holds that text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/record.h"
#include "base/result.h"

namespace quilvane {

class Files;

/// The revision of a file that is not there.
inline constexpr std::string_view kMissingRevision = "missing";

struct EditedFile {
  bool exists = false;
  /// The SHA-256 of the bytes in lower-case hex, or "missing" where there is no file.
  std::string revision;
  std::string content;

  static constexpr auto fields =
      record("EditedFile", required("exists", &EditedFile::exists),
             required("revision", &EditedFile::revision), required("content", &EditedFile::content));
};

/// The text as read (nothing where there is no file), with its revision.
EditedFile edited_file(std::optional<std::string> text);

/// Refused with `file_changed_outside` where the file, read through `files`, no longer has
/// `expected_revision`; else replaced through `files`, whose write is laid over a change made after this
/// read.
Result<> write_edited_file(Files& files, const Path& path, std::string_view expected_revision,
                           std::string_view text, std::string_view label);

}  // namespace quilvane
