// OpenClaw's agent workspace (`get_openclaw_workspace_dir`): the nine Markdown files of its agent, and the
// daily memory files in its `memory/`. Only names of a fixed list or of the date pattern reach a path.
// Failures are plain texts, as the window shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "platform/edited_file.h"
#include "platform/write_plan.h"

namespace quilvane {

/// With the revision the window saves against.
Result<EditedFile> read_workspace_file(Files& files, std::string_view filename);
/// Refused where the file no longer has `expected_revision`, the one it was read at.
Result<> write_workspace_file(Files& files, std::string_view filename, std::string_view expected_revision,
                              std::string_view content);
/// The workspace folder, or its memory folder for "memory"; made when missing, for the opener.
Result<Path> prepare_workspace_directory(Files& files, std::string_view subdir);

struct DailyMemoryFileInfo {
  std::string filename;
  std::string date;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_at = 0;
  std::string preview;

  static constexpr auto fields = record(
      "DailyMemoryFileInfo", required("filename", &DailyMemoryFileInfo::filename),
      required("date", &DailyMemoryFileInfo::date), required("sizeBytes", &DailyMemoryFileInfo::size_bytes),
      required("modifiedAt", &DailyMemoryFileInfo::modified_at),
      required("preview", &DailyMemoryFileInfo::preview));
};

struct DailyMemorySearchResult {
  std::string filename;
  std::string date;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_at = 0;
  std::string snippet;
  std::size_t match_count = 0;

  static constexpr auto fields =
      record("DailyMemorySearchResult", required("filename", &DailyMemorySearchResult::filename),
             required("date", &DailyMemorySearchResult::date),
             required("sizeBytes", &DailyMemorySearchResult::size_bytes),
             required("modifiedAt", &DailyMemorySearchResult::modified_at),
             required("snippet", &DailyMemorySearchResult::snippet),
             required("matchCount", &DailyMemorySearchResult::match_count));
};

/// `YYYY-MM-DD.md`, by shape only (digits of any script).
bool is_daily_memory_filename(std::string_view filename);
/// Newest first.
Result<std::vector<DailyMemoryFileInfo>> list_daily_memory_files(Files& files);
/// With the revision the window saves against.
Result<EditedFile> read_daily_memory_file(Files& files, std::string_view filename);
/// Refused where the file no longer has `expected_revision`, the one it was read at.
Result<> write_daily_memory_file(Files& files, std::string_view filename, std::string_view expected_revision,
                                 std::string_view content);
/// Deleting a missing file succeeds.
Result<> delete_daily_memory_file(Files& files, std::string_view filename);
/// Case-insensitive, in the text and in the file's date.
Result<std::vector<DailyMemorySearchResult>> search_daily_memory_files(Files& files, std::string_view query);

}  // namespace quilvane
