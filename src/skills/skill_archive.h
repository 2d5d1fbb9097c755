// Unpacking skill archives (ZIP: stored, deflate, zstd, xz, bzip2) that nobody vouches for: repository
// archives and the user's own files. Entries that could land outside the destination are skipped, link
// entries become plain copies of what they point to inside the archive, and the whole unpacking is bounded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quilvane {

struct ArchiveLimits {
  std::uint64_t archive_bytes = 128ull << 20;
  std::uint64_t entries = 10'000;
  std::uint64_t unpacked_bytes = 512ull << 20;
  std::uint64_t link_target_bytes = 4096;
};

enum class ArchiveMode {
  /// The archive's one top folder (name-main/) is stripped: the destination becomes the repository root.
  Repository,
  /// Entries keep their paths.
  Upload,
};

/// Unpacks the ZIP held in `bytes` into `destination` (an empty folder). Errors: EMPTY_ARCHIVE,
/// ARCHIVE_TOO_MANY_ENTRIES, ARCHIVE_TOO_LARGE (coded), an entry name holding a NUL, and the reader's own
/// (checksum, data) and the file system's.
Result<> extract_archive(std::string_view bytes, const Path& destination, ArchiveMode mode,
                         const ArchiveLimits& limits = {});

/// How many entries the ZIP's central directory lists, and whether a name holds a NUL; checked before
/// anything is written.
struct ZipDirectory {
  std::uint64_t entries = 0;
  bool nul_in_name = false;
};
Result<ZipDirectory> read_zip_directory(std::string_view bytes);

/// The folders below `folder` that hold a `SKILL.md` (not below one that does, nor below a hidden one).
void find_skill_dirs(const Path& folder, std::vector<Path>& found);

}  // namespace quilvane
