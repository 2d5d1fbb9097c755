/*
 * Reads, replaces and removes Pi's prompt files by optimistic concurrency: a read yields a
 * revision, and a later write or removal must present it again. Both changes go through
 * ensure_file_unchanged, which reads the file afresh and compares revisions before anything is
 * touched. Every read passes through read_file_capped, so the size limit also holds for those
 * checks. None of these functions takes the lock itself; a caller holds it from the check to the
 * end of the change.
 */
#include "tools/pi/pi_prompt_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/told.h"
#include "platform/files.h"
#include "platform/write_plan.h"

namespace quilvane {
namespace {

// Call it straight after the failed system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

AppError too_large(std::string_view label, const Path& path) {
  return AppError::invalid_input(fmt::format("{} exceeds the 1 MiB limit: {}", label, path.string()));
}

}  // namespace

std::unique_lock<std::mutex> lock_pi_prompt_files() {
  // The mutex is not recursive: a thread that already holds the returned lock must not ask for it
  // again.
  static std::mutex lock;
  return std::unique_lock(lock);
}

Result<std::optional<std::string>> read_file_capped(const Path& path, std::string_view label) {
  // Opened without waiting, and only a regular file: a pipe or a device in the folder holds nothing up.
  auto opened = ReadableFile::open(path);
  if (!opened) {
    const std::error_code code = opened.error().os_error();
    // A missing parent folder, or a plain file in its place, counts as a missing file and not as
    // an error.
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
      return std::optional<std::string>();
    return fail(std::move(opened).error());
  }
  const int descriptor = opened->descriptor();
  if (opened->size() > kPiPromptFileLimit) return fail(too_large(label, path));
  // One byte past the limit tells a file that grew since the size was asked.
  std::string bytes;
  bytes.resize(kPiPromptFileLimit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io(path, last_error()));
    }
    // End of file; a short read alone does not end the loop.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // A file of exactly 1048576 bytes passes; one that grew fills all 1048577 and is refused.
  if (filled > kPiPromptFileLimit) return fail(too_large(label, path));
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

std::string content_revision(std::string_view text) { return sha256_hex(text); }

Result<> ensure_file_unchanged(const Path& path, std::string_view expected, std::string_view label) {
  const std::optional<std::string> bytes = TRY(read_file_capped(path, label));
  // A missing file has a revision of its own, so an edit that expects no file conflicts once one
  // appears.
  const std::string current = bytes ? content_revision(*bytes) : std::string(kMissingRevision);
  if (current == expected) return {};
  return fail(AppError::conflict(fmt::format("{} changed outside Quilvane: {}", label, path.string()))
                  .told_as(Told::FileChangedOutside, {path_text(path)}));
}

Result<RevisionedText> read_revisioned_text(const Path& path, std::string_view label) {
  std::optional<std::string> bytes = TRY(read_file_capped(path, label));
  if (!bytes) return RevisionedText{std::nullopt, std::string(kMissingRevision)};
  if (const std::size_t valid = valid_utf8_prefix(*bytes); valid != bytes->size()) {
    return fail(AppError::invalid_input(fmt::format(
        "{} must be UTF-8 ({}): invalid UTF-8 sequence from index {}", label, path.string(), valid)));
  }
  // Hashed before the move below, which leaves nothing dependable in bytes.
  std::string revision = content_revision(*bytes);
  return RevisionedText{std::move(bytes), std::move(revision)};
}

Result<> write_revisioned_text(Files& files, const Path& path, std::string_view expected,
                               std::string_view text, std::string_view label) {
  if (text.size() > kPiPromptFileLimit) {
    return fail(AppError::invalid_input(fmt::format("{} exceeds the 1 MiB limit", label)));
  }
  TRY(ensure_file_unchanged(path, expected, label));
  return files.write_file_atomically(path, text);
}

Result<bool> remove_revisioned_file(const Path& path, std::string_view expected, std::string_view label) {
  TRY(ensure_file_unchanged(path, expected, label));
  reach_write_step(WriteStep::Unlink, path);
  if (::unlink(path.c_str()) == 0) return true;
  // The file was already gone, as when the caller expected the missing revision; that is no error.
  if (errno == ENOENT) return false;
  return fail(AppError::io(path, last_error()));
}

}  // namespace quilvane
