/*
 * Resolves libarchive's functions by name at run time and keeps the outcome, table or error, for
 * the life of the process. Callers go through load_libarchive first, which does the opening and
 * hands back a failure, and then take the table from libarchive(). Both read the same
 * function-local static, so the second call costs no further lookup.
 */
#include "skills/libarchive.h"

#include "platform/shared_library.h"

namespace quilvane {
namespace {

// C++ runs the initialiser of a local static once, and threads that arrive meanwhile wait for it.
// A failure is kept just as a success is: later calls return the same error and do not try the
// library again.
const Result<Libarchive>& loaded() {
  static const Result<Libarchive> loaded = []() -> Result<Libarchive> {
    // TRY returns from the lambda here, so a library that does not open, or one name not found
    // below, makes the whole result an error and no half-filled table gets out.
    const SharedLibrary library = TRY(SharedLibrary::open("libarchive.so.13"));
    // The pointers start out uninitialised. A member added to the struct needs its own lookup
    // below, or calling it is undefined.
    Libarchive functions;
    TRY(library.find(functions.entry_filetype, "archive_entry_filetype"));
    TRY(library.find(functions.entry_free, "archive_entry_free"));
    TRY(library.find(functions.entry_mode, "archive_entry_mode"));
    TRY(library.find(functions.entry_new, "archive_entry_new"));
    TRY(library.find(functions.entry_pathname, "archive_entry_pathname"));
    TRY(library.find(functions.entry_pathname_utf8, "archive_entry_pathname_utf8"));
    TRY(library.find(functions.entry_perm, "archive_entry_perm"));
    TRY(library.find(functions.entry_set_filetype, "archive_entry_set_filetype"));
    TRY(library.find(functions.entry_set_mtime, "archive_entry_set_mtime"));
    TRY(library.find(functions.entry_set_pathname_utf8, "archive_entry_set_pathname_utf8"));
    TRY(library.find(functions.entry_set_perm, "archive_entry_set_perm"));
    TRY(library.find(functions.entry_set_size, "archive_entry_set_size"));
    TRY(library.find(functions.entry_symlink, "archive_entry_symlink"));
    TRY(library.find(functions.error_string, "archive_error_string"));
    TRY(library.find(functions.read_data, "archive_read_data"));
    TRY(library.find(functions.read_free, "archive_read_free"));
    TRY(library.find(functions.read_new, "archive_read_new"));
    TRY(library.find(functions.read_next_header, "archive_read_next_header"));
    TRY(library.find(functions.read_open_filename, "archive_read_open_filename"));
    TRY(library.find(functions.read_open_memory, "archive_read_open_memory"));
    TRY(library.find(functions.read_support_filter_all, "archive_read_support_filter_all"));
    TRY(library.find(functions.read_support_format_empty, "archive_read_support_format_empty"));
    TRY(library.find(functions.read_support_format_zip, "archive_read_support_format_zip"));
    TRY(library.find(functions.read_support_format_zip_seekable, "archive_read_support_format_zip_seekable"));
    TRY(library.find(functions.write_close, "archive_write_close"));
    TRY(library.find(functions.write_data, "archive_write_data"));
    TRY(library.find(functions.write_free, "archive_write_free"));
    TRY(library.find(functions.write_header, "archive_write_header"));
    TRY(library.find(functions.write_new, "archive_write_new"));
    TRY(library.find(functions.write_open, "archive_write_open"));
    TRY(library.find(functions.write_set_bytes_in_last_block, "archive_write_set_bytes_in_last_block"));
    TRY(library.find(functions.write_set_format_zip, "archive_write_set_format_zip"));
    TRY(library.find(functions.write_set_options, "archive_write_set_options"));
    TRY(library.find(functions.write_zip_set_compression_deflate,
                     "archive_write_zip_set_compression_deflate"));
    return functions;
  }();
  return loaded;
}

}  // namespace

Result<> load_libarchive() {
  if (const Result<Libarchive>& functions = loaded(); !functions) return fail(functions.error());
  return {};
}

// Dereferences the result without a check, so it must follow a load_libarchive that succeeded.
const Libarchive& libarchive() { return *loaded(); }

}  // namespace quilvane
