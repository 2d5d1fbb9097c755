/*
 * Packs a folder tree into a ZIP held in memory, unpacks such a ZIP into a folder, and copies one
 * folder tree onto another. Packing is one recursive walk that resolves links, decides what to
 * keep and hands it to a single function that passes header and data to libarchive, whose output
 * callback appends to a string. Unpacking reads the archive twice, first to count its entries and
 * then to write them while a running byte total is checked. The walk and the copy each keep a set
 * of canonical folders already entered, which is what ends link cycles. The library has to be
 * loaded before a reader or writer object is built, since their initializers call into it.
 */
#include "sync/skills_archive.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/app_error.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/saturating.h"
#include "base/text.h"
#include "platform/files.h"
#include "skills/libarchive.h"

namespace quilvane {
namespace {

// Serves both as the block size for reading the archive file and as the buffer for unpacked data,
// so a 40,000-byte entry takes at least three reads.
constexpr std::size_t kChunk = 16'384;

AppError localized(std::string_view key, std::string_view zh, std::string_view en, std::string_view cause) {
  return AppError::localized(key, fmt::format("{}{}", zh, cause), fmt::format("{}{}", en, cause));
}

AppError io_error(const Path& path, std::error_code error) { return AppError::io(path, error); }
// Reads errno when called, so it has to come straight after the failed system call, before another
// call can overwrite it.
AppError io_errno(const Path& path) {
  return AppError::io(path, std::error_code(errno, std::generic_category()));
}

/// 1980-01-01 00:00:00 as ZIP writes it: in local time.
std::time_t zip_epoch() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 80 and 0 mean January 1980.
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // With -1, mktime works out itself whether daylight saving time applied on that date in the
  // local zone.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The destructor's body runs before `out` is destroyed, so bytes that libarchive still flushes
// while freeing an unclosed handle land in a live string.
struct ArchiveWriter {
  archive* handle = libarchive().write_new();
  std::string out;
  ~ArchiveWriter() { libarchive().write_free(handle); }
};

// libarchive's write callback. The context is the address of the writer's string, and returning
// the full length reports that every byte was taken.
la_ssize_t append_to_string(archive*, void* context, const void* buffer, size_t length) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

std::string archive_text(archive* handle) {
  const char* text = libarchive().error_string(handle);
  return text ? text : "unknown archive error";
}

// Compares whole components, not characters: "/a/bc" does not lie under "/a/b". A path equal to
// the root counts as under it.
bool lies_under(const Path& path, const Path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The state of one packing run. The recursion shares writer, visited set and result by reference,
// so the entry count and byte total run over the whole tree. `root` is compared with canonical
// paths and so has to be canonical too.
struct Walk {
  Path root;
  ArchiveWriter& writer;
  std::set<Path>& visited;
  std::time_t epoch;
  SkillsArchive& result;

  // Writes one entry, header first and then data. `data` is null for a folder, whose name the
  // caller must already have ended with "/".
  Result<> add_entry(const std::string& name, mode_t type, mode_t permissions, const std::string* data) {
    // Counted before writing, folders included: the 10,000th entry passes and the 10,001st ends
    // the run.
    if (++result.entries > kMaxSkillsZipEntries) {
      return fail(AppError::localized(
          "webdav.sync.skills_zip_too_many_entries",
          fmt::format("skills.zip 条目数过多（{}），上限 {}", result.entries, kMaxSkillsZipEntries),
          fmt::format("skills.zip has too many entries ({}), limit is {}", result.entries,
                      kMaxSkillsZipEntries)));
    }
    std::unique_ptr<archive_entry, decltype(Libarchive::entry_free)> entry(libarchive().entry_new(),
                                                                           libarchive().entry_free);
    libarchive().entry_set_pathname_utf8(entry.get(), name.c_str());
    libarchive().entry_set_filetype(entry.get(), type);
    libarchive().entry_set_perm(entry.get(), permissions);
    libarchive().entry_set_mtime(entry.get(), epoch, 0);
    // The size belongs to the header, so it has to be set before write_header.
    libarchive().entry_set_size(entry.get(), data ? static_cast<la_int64_t>(data->size()) : 0);
    const bool folder = type == AE_IFDIR;
    if (libarchive().write_header(writer.handle, entry.get()) != ARCHIVE_OK) {
      return folder ? fail(localized("webdav.sync.zip_add_directory_failed", "写入 ZIP 目录失败: ",
                                     "Failed to write ZIP directory entry: ", archive_text(writer.handle)))
                    : fail(localized("webdav.sync.zip_start_file_failed", "写入 ZIP 文件头失败: ",
                                     "Failed to start ZIP file entry: ", archive_text(writer.handle)));
    }
    // An empty file is complete with its header alone. The total saturates, since a wrapped sum
    // could look small enough to pass the size limit checked later.
    if (data && !data->empty()) {
      result.unpacked_bytes = saturating_add(result.unpacked_bytes, data->size());
      if (libarchive().write_data(writer.handle, data->data(), data->size()) < 0) {
        return fail(localized("webdav.sync.zip_write_file_failed", "写入 ZIP 文件内容失败: ",
                              "Failed to write ZIP file content: ", archive_text(writer.handle)));
      }
    }
    return {};
  }

  // Lists the folder completely, then takes its entries in name order and descends into each
  // subfolder right after that folder's own entry. Sorting makes the entry order independent of
  // how the file system lists names.
  Result<> add_folder(const Path& folder) {
    std::error_code error;
    std::vector<Path> entries;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path());
    }
    // A listing that breaks off midway ends the loop too; without this check it would pass for a
    // complete but shorter folder.
    if (error) return fail(io_error(folder, error));
    std::ranges::sort(entries, {}, [](const Path& p) { return p.filename().string(); });
    for (const Path& path : entries) {
      const std::string own_name = to_valid_utf8(path.filename().string());
      // Skipping a folder here also leaves out everything below it, as the walk never enters it.
      if (own_name.starts_with('.')) continue;
      std::error_code resolve_error;
      Path resolved = std::filesystem::canonical(path, resolve_error);
      if (resolve_error) {
        resolved = path;
      } else if (!lies_under(resolved, root)) {
        log::warn("[WebDAV] Skipping symlink outside skills root: {}", path_text(path));
        continue;
      }
      std::error_code is_dir_error;
      const bool folder_entry = std::filesystem::is_directory(resolved, is_dir_error);
      // A folder is named by where it really lies; a file by its own place, even when it is a link to another
      // file of the tree, so that both names survive.
      const Path named = folder_entry ? resolved : path;
      // With root /s and a link /s/a/go to the folder /s/b, the entry is "b/" and its contents
      // follow as "b/...". When the walk later reaches /s/b itself, the visited set holds it
      // already.
      Path relative = named.lexically_relative(root);
      // The empty test has to come first, because the first component of an empty path cannot be
      // read.
      if (relative.empty() || *relative.begin() == "..") {
        relative = path.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") {
          return fail(localized("webdav.sync.zip_relative_path_failed", "生成 ZIP 相对路径失败: ",
                                "Failed to build relative ZIP path: ", path_text(path)));
        }
      }
      std::string name = to_valid_utf8(relative.generic_string());
      std::ranges::replace(name, '\\', '/');
      if (folder_entry) {
        // Marked before descending, so a link to a folder further up finds it in the set and the
        // recursion ends.
        if (!TRY(mark_visited_dir(resolved, visited))) {
          log::warn("[WebDAV] Skipping already visited directory: {}", path_text(resolved));
          continue;
        }
        struct stat status{};
        // The mask drops the file type bits of st_mode and keeps the permission bits, which are
        // stored apart from the type.
        const mode_t permissions = ::stat(resolved.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0755;
        TRY(add_entry(name + "/", AE_IFDIR, permissions, nullptr));
        TRY(add_folder(resolved));
        continue;
      }
      // Read through the resolved path, so a link to a file is stored as a regular file with the
      // target's content.
      const std::string data = TRY(read_file(resolved, kDataFileLimit));
      struct stat status{};
      const mode_t permissions = ::stat(resolved.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0644;
      TRY(add_entry(name, AE_IFREG, permissions, &data));
    }
    return {};
  }
};

/// A name that stays inside the target, as a relative path; nothing for one to skip.
std::optional<Path> safe_relative(std::string_view name) {
  // Refuses absolute names and drive prefixes such as "C:x". An embedded NUL is refused because
  // system calls would end the name there.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.starts_with('/') ||
      name.starts_with('\\') || (name.size() >= 2 && name[1] == ':')) {
    return std::nullopt;
  }
  Path out;
  // Levels below the target so far. "a/../b" goes 1, 0, 1 and gives "b"; "a/../../b" reaches -1 at
  // the second ".." and is refused, even though it would end on a plain name.
  int depth = 0;
  for (const Path& part : Path(std::string(name))) {
    const std::string piece = part.string();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    ++depth;
    out /= part;
  }
  // Names such as "./" or "a/.." come down to the target itself and name no entry.
  if (out.empty()) return std::nullopt;
  return out;
}

struct ArchiveReader {
  archive* handle = libarchive().read_new();
  ~ArchiveReader() { libarchive().read_free(handle); }
};

AppError parse_error(std::string_view cause) {
  return localized("webdav.sync.skills_zip_parse_failed",
                   "解析 skills.zip 失败: ", "Failed to parse skills.zip: ", cause);
}

Result<> open_reader(ArchiveReader& reader, const Path& file) {
  // Only ZIP is accepted, besides a file of zero bytes, which the empty format opens as an archive
  // without entries.
  libarchive().read_support_format_zip(reader.handle);
  libarchive().read_support_format_empty(reader.handle);
  if (libarchive().read_open_filename(reader.handle, file.c_str(), kChunk) != ARCHIVE_OK) {
    return fail(parse_error(archive_text(reader.handle)));
  }
  return {};
}

}  // namespace

// Works on the canonical path, so two links to one folder count as the same. A folder that cannot
// be resolved is an error, not a false.
Result<bool> mark_visited_dir(const Path& folder, std::set<Path>& visited) {
  std::error_code error;
  const Path canonical = std::filesystem::canonical(folder, error);
  if (error) return fail(io_error(folder, error));
  return visited.insert(canonical).second;
}

Result<SkillsArchive> write_skills_zip(const Path& skills_dir) {
  TRY(load_libarchive());
  SkillsArchive result;
  ArchiveWriter writer;
  libarchive().write_set_format_zip(writer.handle);
  libarchive().write_zip_set_compression_deflate(writer.handle);
  libarchive().write_set_options(writer.handle, "zip:hdrcharset=UTF-8,zip:experimental");
  // Keeps libarchive from padding the last block, so the string ends where the ZIP ends.
  libarchive().write_set_bytes_in_last_block(writer.handle, 1);
  if (libarchive().write_open(writer.handle, &writer.out, nullptr, &append_to_string, nullptr) !=
      ARCHIVE_OK) {
    return fail(localized("webdav.sync.skills_zip_write_failed", "写入 skills.zip 失败: ",
                          "Failed to write skills.zip: ", archive_text(writer.handle)));
  }
  std::error_code exists_error;
  if (std::filesystem::exists(skills_dir, exists_error)) {
    std::error_code error;
    Path root = std::filesystem::canonical(skills_dir, error);
    if (error) root = skills_dir;
    std::set<Path> visited;
    // The root goes into the set before the walk, so a link inside the tree that leads back to it
    // is not entered.
    TRY(mark_visited_dir(root, visited));
    Walk walk{root, writer, visited, zip_epoch(), result};
    TRY(walk.add_folder(root));
  }
  // Closing writes the ZIP's central directory, so `out` is a complete archive only after this and
  // must not be moved out earlier.
  if (libarchive().write_close(writer.handle) != ARCHIVE_OK) {
    return fail(localized("webdav.sync.skills_zip_write_failed", "写入 skills.zip 失败: ",
                          "Failed to write skills.zip: ", archive_text(writer.handle)));
  }
  result.bytes = std::move(writer.out);
  return result;
}

Result<> unpack_skills_zip(const Path& archive_file, const Path& target) {
  TRY(load_libarchive());
  // The count first, from the headers alone: nothing is written for an archive over the limit.
  std::size_t count = 0;
  {
    // A reader only goes forward, so this one serves the count alone and a second one starts again
    // from the beginning.
    ArchiveReader reader;
    TRY(open_reader(reader, archive_file));
    archive_entry* entry = nullptr;
    while (true) {
      const int code = libarchive().read_next_header(reader.handle, &entry);
      if (code == ARCHIVE_EOF) break;
      // libarchive's codes grow more negative with severity. An entry read with a mere warning is
      // still usable and is counted.
      if (code < ARCHIVE_WARN) return fail(parse_error(archive_text(reader.handle)));
      ++count;
    }
  }
  if (count > kMaxSkillsZipEntries) {
    return fail(AppError::localized(
        "webdav.sync.skills_zip_too_many_entries",
        fmt::format("skills.zip 条目数过多（{}），上限 {}", count, kMaxSkillsZipEntries),
        fmt::format("skills.zip has too many entries ({}), limit is {}", count, kMaxSkillsZipEntries)));
  }
  TRY(create_folders(target));

  ArchiveReader reader;
  TRY(open_reader(reader, archive_file));
  std::uint64_t written = 0;
  std::string chunk(kChunk, '\0');
  archive_entry* entry = nullptr;
  while (true) {
    const int code = libarchive().read_next_header(reader.handle, &entry);
    if (code == ARCHIVE_EOF) break;
    if (code < ARCHIVE_WARN) {
      return fail(localized("webdav.sync.skills_zip_entry_read_failed",
                            "读取 ZIP 项失败: ", "Failed to read ZIP entry: ", archive_text(reader.handle)));
    }
    const char* utf8 = libarchive().entry_pathname_utf8(entry);
    // The UTF-8 form is null when the stored name cannot be converted; the raw bytes are used
    // then. With neither, the name is empty and safe_relative skips it.
    const char* raw = utf8 ? utf8 : libarchive().entry_pathname(entry);
    const std::string_view name = raw ? raw : "";
    const auto relative = safe_relative(name);
    if (!relative) continue;
    const Path output = target / *relative;
    if (name.ends_with('/') || name.ends_with('\\') || libarchive().entry_filetype(entry) == AE_IFDIR) {
      TRY(create_folders(output));
      continue;
    }
    // An archive may list a file without an entry for its folder.
    TRY(create_folders(output.parent_path()));
    const mode_t stored = libarchive().entry_perm(entry) & 0777;
    // The file stays private to the owner until its content is complete. If a name occurs twice,
    // truncation lets the later entry replace the earlier one.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_errno(output));
    // Never committed, so it closes the descriptor at the end of each round as well as on the
    // error returns.
    Rollback close_file([fd] { ::close(fd); });
    while (true) {
      const la_ssize_t read = libarchive().read_data(reader.handle, chunk.data(), chunk.size());
      if (read == 0) break;
      if (read < 0) return fail(AppError::io(output, std::make_error_code(std::errc::io_error)));
      written = saturating_add(written, static_cast<std::uint64_t>(read));
      // Counts the bytes that really come out, over all entries together, and checks them before
      // they are written; sizes declared in headers play no part.
      if (written > kMaxSkillsZipUnpackedBytes) {
        return fail(AppError::localized("webdav.sync.skills_zip_too_large",
                                        "skills.zip 解压后体积超过上限（512 MB）",
                                        "skills.zip extracted size exceeds limit (512 MB)"));
      }
      // write may take fewer bytes than offered, so the rest is offered again from `done`.
      for (la_ssize_t done = 0; done < read;) {
        const ssize_t n = ::write(fd, chunk.data() + done, static_cast<std::size_t>(read - done));
        if (n < 0) return fail(io_errno(output));
        done += n;
      }
    }
    // The owner keeps read and write; execute bits come back as they were stored.
    ::fchmod(fd, stored != 0 ? (stored | 0600) : 0644);
  }
  return {};
}

Result<> copy_dir_recursive(const Path& source, const Path& destination) {
  std::set<Path> visited;
  // The lambda takes itself as `self` in order to recurse, and shares one visited set over the
  // whole tree.
  const auto copy = [&](const auto& self, const Path& from, const Path& to) -> Result<> {
    std::error_code error;
    // An absent source is a success that creates nothing, not even the destination folder.
    if (!std::filesystem::exists(from, error)) return {};
    if (!TRY(mark_visited_dir(from, visited))) {
      log::warn("[WebDAV] Skipping already visited copy path: {}", path_text(from));
      return {};
    }
    TRY(create_folders(to));
    std::vector<Path> entries;
    for (std::filesystem::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) return fail(io_error(from, error));
    for (const Path& entry : entries) {
      const Path target = to / entry.filename();
      std::error_code kind_error;
      // is_directory follows links, so a linked folder is copied as a real one with its contents.
      if (std::filesystem::is_directory(entry, kind_error)) {
        TRY(self(self, entry, target));
      } else {
        std::error_code copy_error;
        std::filesystem::copy_file(entry, target, std::filesystem::copy_options::overwrite_existing,
                                   copy_error);
        if (copy_error) return fail(io_error(target, copy_error));
      }
    }
    return {};
  };
  return copy(copy, source, destination);
}

}  // namespace quilvane
