/*
 * Packs a list of entries into a ZIP archive in memory with libarchive. The writer is given a
 * string as its client data and hands each finished block to a callback that appends it there.
 */
#include "zip_fixture.h"

#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

namespace quilvane::test {

namespace {

// Returning the full size reports the block as taken; zero or less would count as a failed write.
la_ssize_t append(archive*, void* out, const void* buffer, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries, const char* options) {
  std::string bytes;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  if (options) archive_write_set_options(writer, options);
  // Keeps the last block from being padded, so the string ends where the archive ends.
  archive_write_set_bytes_in_last_block(writer, 1);
  if (archive_write_open(writer, &bytes, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer));
  }
  for (const ZipEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    // A link target takes precedence over the folder flag, and content is ignored for both.
    if (!item.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, item.link.c_str());
      archive_entry_set_size(entry, 0);
    } else if (item.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, item.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    archive_write_header(writer, entry);
    if (item.link.empty() && !item.folder)
      archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory, without which the bytes are no complete ZIP.
  archive_write_close(writer);
  archive_write_free(writer);
  return bytes;
}

}  // namespace quilvane::test
