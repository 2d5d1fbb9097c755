// libarchive, opened by the first archive read or written rather than by the loader at the program's start
// (platform/shared_library.h): a run that touches no archive never loads it, nor the libraries it pulls in.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/result.h"

namespace quilvane {

/// The functions of libarchive that the program calls.
struct Libarchive {
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_mode) entry_mode;
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_support_filter_all) read_support_filter_all;
  decltype(&::archive_read_support_format_empty) read_support_format_empty;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_open) write_open;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_set_format_zip) write_set_format_zip;
  decltype(&::archive_write_set_options) write_set_options;
  decltype(&::archive_write_zip_set_compression_deflate) write_zip_set_compression_deflate;
};

/// Opens libarchive once; the loader's reason where it cannot. Each reading or writing of an archive asks
/// this first, and then reaches the functions through `libarchive()`.
Result<> load_libarchive();

/// The functions, once `load_libarchive` has succeeded.
const Libarchive& libarchive();

}  // namespace quilvane
