/*
 * Unpacks a ZIP archive held in memory into a folder, within limits on its size, its entries and
 * the bytes written. The central directory is read by hand first, so that a bad archive is refused
 * before libarchive is loaded or a file is created. Each entry is then mapped to a path below the
 * destination and written, with one budget shared by files, folders and links. Symbolic links are
 * never created: they are collected on the way and replaced by copies of their targets at the end.
 * A separate search finds the skill folders in a tree.
 */
#include "skills/skill_archive.h"

#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/app_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "platform/files.h"
#include "platform/folder_links.h"
#include "skills/libarchive.h"
#include "skills/skill_files.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

AppError coded(Told kind, std::string_view code,
               std::vector<std::pair<std::string, std::string>> context = {}) {
  return coded_failure(kind, code, context, "checkZipContent");
}

// The caller must have checked that four bytes exist at this offset. Each byte goes through an
// unsigned type, or one above 0x7F would be sign-extended, and the top byte is widened before the
// shift to stay clear of the sign bit. The bytes 50 4B 05 06 read as 0x06054b50.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}
std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}
std::uint64_t le64(std::string_view bytes, std::size_t at) {
  return le32(bytes, at) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

/// The bytes written so far, against the limit.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit) {}
  Result<> charge(std::uint64_t count) {
    // Written as a subtraction so that the sum cannot overflow. With a limit of 100 and 60 used,
    // 40 passes (60 > 60 is false) and 41 fails (60 > 59). A refused charge leaves the count
    // unchanged.
    if (count > limit_ || used_ > limit_ - count) {
      // The shift turns bytes into whole MiB for the message: 104857600 gives 100.
      return fail(coded(Told::SkillArchiveTooLarge, "ARCHIVE_TOO_LARGE",
                        {{"limit_mb", std::to_string(limit_ >> 20)}}));
    }
    used_ += count;
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// Charges 4096 bytes for each folder that has to be made, so an archive of nothing but deep
// folders uses up the budget too. For a/b/c where a exists, two are missing and 8192 is charged.
Result<> create_dirs_charged(const Path& folder, Budget& budget) {
  std::uint64_t missing = 0;
  for (Path at = folder; !at.empty() && !entry_exists(at); at = at.parent_path()) {
    ++missing;
    // Stops at the top of the path, where the parent is empty or the path itself.
    if (!at.has_parent_path() || at.parent_path() == at) break;
  }
  if (missing > 0) TRY(budget.charge(4096 * missing));
  return create_folders(folder);
}

Result<> copy_file_charged(const Path& source, const Path& destination, Budget& budget) {
  const auto size = fs::file_size(source);
  // Charged before copying, so a file over the budget is not written at all.
  TRY(budget.charge(size));
  return copy_file_keeping_mode(source, destination);
}

Result<> copy_dir_charged(const Path& source, const Path& destination, Budget& budget, int depth = 0) {
  // The source itself is depth 0, so folders down to depth 64 are copied and deeper ones are left
  // out without an error.
  if (depth > 64) return {};
  TRY(create_dirs_charged(destination, budget));
  for (const Path& entry : TRY(list_folder(source))) {
    if (is_folder(entry)) {
      TRY(copy_dir_charged(entry, destination / entry.filename(), budget, depth + 1));
    } else if (is_file(entry)) {
      TRY(copy_file_charged(entry, destination / entry.filename(), budget));
    }
  }
  return {};
}

// A link entry waiting for its turn: the place below the destination where it would stand, and its
// target as the archive gives it, not yet resolved.
struct RecordedLink {
  Path path;
  std::string target;
};

// Puts a copy of the target where each link would stand. It runs after unpacking because a link
// may come before its target in the archive. Links that dangle, leave the root or contain
// themselves are skipped with a warning, while a failed copy or an exhausted budget ends the
// extraction.
Result<> materialise_links(const Path& root, const std::vector<RecordedLink>& links, Budget& budget) {
  std::error_code error;
  // The targets below are canonical, so the root must be too: if the destination were reached
  // through a link, no target would seem to lie inside it.
  Path resolved_root = fs::canonical(root, error);
  if (error) resolved_root = root;
  for (const RecordedLink& link : links) {
    const Path base = link.path.has_parent_path() ? link.path.parent_path() : root;
    const Path wanted = Path(link.target).is_absolute() ? Path(link.target) : base / link.target;
    const Path target = fs::canonical(wanted, error);
    if (error) {
      log::warn("Symlink 目标不存在，跳过: {} -> {}", path_text(link.path), link.target);
      continue;
    }
    if (!path_starts_with(target, resolved_root)) {
      log::warn("Symlink 目标超出仓库范围，跳过: {} -> {}", path_text(link.path), path_text(target));
      continue;
    }
    // The link's own place is made canonical through its parent, since nothing stands at the link
    // yet. A parent not yet created is worked out from the root instead.
    Path own = fs::canonical(link.path.parent_path(), error);
    own = error ? resolved_root / link.path.lexically_relative(root) : own / link.path.filename();
    // A link at skills/a/self that points to skills would copy the folder into itself, each new
    // copy becoming part of what is still to be copied.
    if (path_starts_with(own, target)) {
      log::warn("Symlink 目标包含链接自身，跳过（会导致递归自复制）: {} -> {}", path_text(link.path),
                path_text(target));
      continue;
    }
    if (is_folder(target)) {
      TRY(copy_dir_charged(target, link.path, budget));
    } else if (is_file(target)) {
      TRY(create_dirs_charged(link.path.parent_path(), budget));
      TRY(copy_file_charged(target, link.path, budget));
    }
  }
  return {};
}

/// The entry's name split at "/" and "\", or nothing when it is absolute or climbs above the root.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\') ||
      (name.size() >= 2 && is_ascii_alpha(name[0]) && name[1] == ':')) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  // Tracks how far below the root the name stands at each step: "a/../../b" goes 1, 0 and then
  // fails at the second "..". A ".." that stays inside is kept in the parts, and entry_target
  // refuses it later.
  int depth = 0;
  for (const std::string_view part : split(replace_all(name, "\\", "/"), "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else {
      ++depth;
    }
    parts.emplace_back(part);
  }
  return parts;
}

struct ArchiveCloser {
  void operator()(archive* reader) const { libarchive().read_free(reader); }
};

AppError reader_error(archive* reader, std::string_view what) {
  const char* text = libarchive().error_string(reader);
  return AppError::message(fmt::format("{}: {}", what, text ? text : "unknown archive error"))
      .told_as(Told::SkillArchiveUnreadable);
}

// Whether `length` bytes at `at` lie within the archive; an offset read from it may be anything up to 2^64.
bool within(std::string_view bytes, std::uint64_t at, std::uint64_t length) {
  // Subtracts instead of adding, as at + length could wrap round. For 100 bytes, 10 bytes at 90
  // fit and 10 at 91 do not.
  return at <= bytes.size() && bytes.size() - at >= length;
}

}  // namespace

// Gives the entry count that the end record declares, and whether a walked name holds a NUL. The
// walk stops quietly at the first record that does not fit, so the count may differ from what the
// archive really holds; extract_archive counts again for that reason.
Result<ZipDirectory> read_zip_directory(std::string_view bytes) {
  // The end record lies in the last 64 KiB and 22 bytes.
  if (bytes.size() < 22) return fail_told(Told::SkillArchiveUnreadable, {}, "Not a ZIP archive");
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  // Searches backwards from the last place where the 22-byte record fits, because a comment of up
  // to 65535 bytes may follow it. The bound is tested before the decrement, so the unsigned index
  // never passes below zero; for 22 bytes, offset 0 alone is tried.
  for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (le32(bytes, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return fail_told(Told::SkillArchiveUnreadable, {}, "Not a ZIP archive");
  std::uint64_t count = le16(bytes, end + 10);
  std::uint64_t offset = le32(bytes, end + 16);
  // 0xFFFF and 0xFFFFFFFF say that the real value did not fit and stands in the ZIP64 record. Its
  // 20-byte locator comes right before the end record and holds that record's offset. If either is
  // not found, the short values stay.
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && end >= 20 && le32(bytes, end - 20) == 0x07064b50) {
    const std::uint64_t zip64 = le64(bytes, end - 20 + 8);
    if (within(bytes, zip64, 56) && le32(bytes, zip64) == 0x06064b50) {
      count = le64(bytes, zip64 + 32);
      offset = le64(bytes, zip64 + 48);
    }
  }
  ZipDirectory directory{count, false};
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < count && i <= 10'000'000; ++i) {
    if (!within(bytes, at, 46) || le32(bytes, at) != 0x02014b50) break;
    const std::size_t name_size = le16(bytes, at + 28);
    const std::size_t extra = le16(bytes, at + 30);
    const std::size_t comment = le16(bytes, at + 32);
    if (!within(bytes, at, 46 + name_size)) break;
    if (bytes.substr(at + 46, name_size).find('\0') != std::string_view::npos) directory.nul_in_name = true;
    // A record is 46 fixed bytes and three variable parts, so an 8-byte name with no extra field
    // or comment puts the next one 54 bytes on. The bounds are tested at the top of the next
    // round.
    at += 46 + name_size + extra + comment;
  }
  return directory;
}

namespace {

/// What the central directory says before anything is unpacked: an archive too large, empty, of too many
/// entries or with a NUL in a name is refused whole.
Result<> check_directory(std::string_view bytes, ArchiveMode mode, const ArchiveLimits& limits) {
  if (bytes.size() > limits.archive_bytes) {
    return fail(coded(Told::SkillArchiveTooLarge, "ARCHIVE_TOO_LARGE",
                      {{"limit_mb", std::to_string(limits.archive_bytes >> 20)}}));
  }
  const ZipDirectory directory = TRY(read_zip_directory(bytes));
  if (directory.entries == 0) {
    // The message's hint depends on the mode: a repository download points to the address, an
    // uploaded or local archive to its content.
    return fail(coded_failure(Told::SkillArchiveEmpty, "EMPTY_ARCHIVE", {},
                              mode == ArchiveMode::Repository ? "checkRepoUrl" : "checkZipContent"));
  }
  if (directory.entries > limits.entries) {
    return fail(
        coded(Told::SkillArchiveTooManyEntries, "ARCHIVE_TOO_MANY_ENTRIES",
              {{"count", std::to_string(directory.entries)}, {"limit", std::to_string(limits.entries)}}));
  }
  if (directory.nul_in_name)
    return fail_told(Told::SkillArchiveUnreadable, {},
                     "The archive holds an entry whose name has a NUL character");
  return {};
}

/// Where an entry is unpacked below `destination`, or nothing when it is skipped: a name that is absolute or
/// climbs out, one outside a repository's top folder (the first entry's, which `top` keeps), or the top
/// itself.
std::optional<Path> entry_target(const std::string& name, ArchiveMode mode, std::optional<std::string>& top,
                                 const Path& destination) {
  // The text before the first "/" of the first entry. With "repo-main/skills/pdf/SKILL.md" it is
  // "repo-main", and the file lands at skills/pdf/SKILL.md below the destination.
  if (mode == ArchiveMode::Repository && !top) top = name.substr(0, name.find('/'));
  auto parts = safe_components(name);
  if (!parts) {
    if (mode == ArchiveMode::Repository) log::warn("跳过不安全的压缩包条目: {}", name);
    return std::nullopt;
  }
  if (mode == ArchiveMode::Repository) {
    if (parts->empty() || (*parts)[0] != *top) return std::nullopt;
    parts->erase(parts->begin());
  }
  // Refused even where the path would stay inside, as in "a/../b".
  if (std::find(parts->begin(), parts->end(), "..") != parts->end()) {
    log::warn("跳过越界的压缩包条目: {}", name);
    return std::nullopt;
  }
  if (parts->empty()) return std::nullopt;
  Path target = destination;
  for (const std::string& part : *parts) target /= part;
  return target;
}

/// A link entry's target, charged to the budget, or nothing when it is too long or not UTF-8 and is skipped.
Result<std::optional<std::string>> read_link_target(archive* reader, archive_entry* entry,
                                                    const std::string& name, const ArchiveLimits& limits,
                                                    Budget& budget) {
  std::string link_target;
  if (const char* symlink = libarchive().entry_symlink(entry)) {
    link_target = symlink;
  } else {
    // A target longer than the buffer arrives as 4097 bytes, which is still enough for a limit of
    // up to 4096 to refuse it.
    char buffer[4097];
    const la_ssize_t got = libarchive().read_data(reader, buffer, sizeof buffer);
    if (got < 0) return fail(reader_error(reader, "Failed to read ZIP entry"));
    link_target.assign(buffer, static_cast<std::size_t>(got));
  }
  if (link_target.size() > limits.link_target_bytes) {
    log::warn("跳过目标不合法的 symlink 条目: {}", name);
    return std::optional<std::string>();
  }
  // Charged before the UTF-8 test, so a target skipped there still counts. Going over the budget
  // is an error for the whole archive, not a skipped entry.
  TRY(budget.charge(link_target.size()));
  if (!is_valid_utf8(link_target)) {
    log::warn("跳过目标不合法的 symlink 条目: {}", name);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(trim(link_target)));
}

/// Writes a file entry's data to `target`, charged to the budget as it comes.
Result<> write_file_entry(archive* reader, mode_t entry_mode, const Path& target, Budget& budget) {
  TRY(create_dirs_charged(target.parent_path(), budget));
  // Read and write for the owner, and the execute bits the entry carries; never setuid or setgid.
  const mode_t file_mode = (entry_mode & 0111) | S_IRUSR | S_IWUSR;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. A second entry
  // of the same name truncates and replaces the first.
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, file_mode);
  if (out < 0) return fail(AppError::io(target, {errno, std::generic_category()}));
  char buffer[16 * 1024];
  // Failures in the loop are kept here and break out rather than return, so that the descriptor is
  // closed on each path.
  Result<> written;
  for (;;) {
    const la_ssize_t got = libarchive().read_data(reader, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      written = fail(reader_error(reader, "Failed to read ZIP entry"));
      break;
    }
    // Counts the bytes as they come out, so the sizes stated in the archive are not relied on.
    if (auto charged = budget.charge(static_cast<std::uint64_t>(got)); !charged) {
      written = charged;
      break;
    }
    if (::write(out, buffer, static_cast<std::size_t>(got)) != got) {
      written = fail(AppError::io(target, {errno, std::generic_category()}));
      break;
    }
  }
  // The umask narrows the mode given to open, and an existing file keeps its old one, so the mode
  // is set again. An entry of 0755 ends as 0711, one of 0644 as 0600.
  fchmod(out, file_mode);
  close(out);
  return written;
}

}  // namespace

// Stops at the first error and removes nothing, so after a failure the destination may hold part
// of the archive. Entries that entry_target rejects are passed over and do not fail the call.
Result<> extract_archive(std::string_view bytes, const Path& destination, ArchiveMode mode,
                         const ArchiveLimits& limits) {
  TRY(check_directory(bytes, mode, limits));
  TRY(load_libarchive());
  // Declared after the library is loaded, because both creating and freeing the reader go through
  // its function table. The reader works on the caller's bytes in place.
  std::unique_ptr<archive, ArchiveCloser> reader(libarchive().read_new());
  libarchive().read_support_format_zip_seekable(reader.get());
  libarchive().read_support_filter_all(reader.get());
  if (libarchive().read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(reader_error(reader.get(), "Failed to read ZIP file"));
  }
  Budget budget(limits.unpacked_bytes);
  std::vector<RecordedLink> links;
  std::optional<std::string> top;
  std::uint64_t seen = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = libarchive().read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning status still yields a usable entry, so just the codes below it count as failure.
    if (status < ARCHIVE_WARN) return fail(reader_error(reader.get(), "Failed to read ZIP entry"));
    // The declared count was checked before, but the entries actually met may be more.
    if (++seen > limits.entries) {
      return fail(coded(Told::SkillArchiveTooManyEntries, "ARCHIVE_TOO_MANY_ENTRIES",
                        {{"count", std::to_string(seen)}, {"limit", std::to_string(limits.entries)}}));
    }
    const char* raw = libarchive().entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const std::optional<Path> target = entry_target(name, mode, top, destination);
    // Skipped data needs no reading: the next header call moves past it.
    if (!target) continue;
    const mode_t entry_mode = libarchive().entry_mode(entry);
    // 0xA000 is the symbolic link type within the mode's file type bits. A link of mode 0120777 is
    // 0xA1FF and matches; a regular file of 0100644 is 0x81A4 and leaves 0x8000.
    if (libarchive().entry_filetype(entry) == AE_IFLNK || (entry_mode & 0xA000) == 0xA000) {
      if (auto link_target = TRY(read_link_target(reader.get(), entry, name, limits, budget)))
        links.push_back({*target, std::move(*link_target)});
    } else if (name.ends_with('/') || name.ends_with('\\') ||
               libarchive().entry_filetype(entry) == AE_IFDIR) {
      TRY(create_dirs_charged(*target, budget));
    } else {
      TRY(write_file_entry(reader.get(), entry_mode, *target, budget));
    }
  }
  return materialise_links(destination, links, budget);
}

// Appends to the list without clearing it. A folder with a SKILL.md ends the descent, so skills
// nested inside a skill are not listed. Folders whose names start with a dot are passed over,
// though not the starting folder itself, and one that cannot be listed adds nothing.
void find_skill_dirs(const Path& folder, std::vector<Path>& found) {
  if (entry_exists(folder / "SKILL.md")) {
    found.push_back(folder);
    return;
  }
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const Path& entry : *entries) {
    if (is_folder(entry) && !entry.filename().string().starts_with('.')) find_skill_dirs(entry, found);
  }
}

}  // namespace quilvane
