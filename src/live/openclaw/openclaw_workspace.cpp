/*
 * Reads, writes, lists, searches and deletes the Markdown files of OpenClaw's workspace folder and
 * of its `memory` folder. The functions that take a file name check it first, then resolve the
 * folder from the configuration and only then go to the disk, so a refused name is not joined to a
 * path. Listing and searching share one scan, which loads the memory folder's files into memory.
 * Saving hands on the revision that the caller got from reading, and failures become messages in
 * two languages.
 */
#include "live/openclaw/openclaw_workspace.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/text.h"
#include "base/told_kinds.h"
#include "live/openclaw/openclaw_config.h"
#include "platform/files.h"

namespace quilvane {
namespace {

/// The workspace, or why its configuration cannot be read.
Result<Path> workspace_dir(Files& files) { return get_openclaw_workspace_dir(files); }

Result<Path> memory_dir(Files& files) { return TRY(workspace_dir(files)) / "memory"; }

constexpr std::array<std::string_view, 9> kWorkspaceFiles = {"AGENTS.md",    "SOUL.md",      "USER.md",
                                                             "IDENTITY.md",  "TOOLS.md",     "MEMORY.md",
                                                             "HEARTBEAT.md", "BOOTSTRAP.md", "BOOT.md"};

// The length of a listing's preview, counted by take_chars; the search snippets have byte limits
// of their own.
constexpr std::size_t kPreviewChars = 200;

// The commands' failures are told in their own English words, the window's Chinese beside them.

Result<> check_workspace_filename(std::string_view filename) {
  // The whole name is compared, case included, so `agents.md` and `memory/AGENTS.md` are both
  // refused.
  if (std::ranges::find(kWorkspaceFiles, filename) != kWorkspaceFiles.end()) return {};
  const std::string allowed = join(kWorkspaceFiles, ", ");
  return fail(AppError::localized(
      "openclaw.workspace.invalid_name", fmt::format("工作区文件名无效: {}。可用: {}", filename, allowed),
      fmt::format("Invalid workspace filename: {}. Allowed: {}", filename, allowed)));
}

Result<> check_daily_filename(std::string_view filename) {
  if (is_daily_memory_filename(filename)) return {};
  return fail(AppError::localized(
      "openclaw.memory.invalid_name", fmt::format("每日记忆文件名无效: {}。应为: YYYY-MM-DD.md", filename),
      fmt::format("Invalid daily memory filename: {}. Expected: YYYY-MM-DD.md", filename)));
}

/// A file or folder of the workspace that could not be read, written, made or removed: `zh` and `en` say
/// what, and the cause follows.
std::unexpected<AppError> file_failure(std::string_view zh, std::string_view en, std::string_view cause) {
  // Workspace and memory failures share this one key; the texts alone tell them apart.
  return fail(AppError::localized("openclaw.workspace.file_failed", fmt::format("{}: {}", zh, cause),
                                  fmt::format("{}: {}", en, cause)));
}

// lstat does not follow links, so a link whose target is gone still counts as existing. A path
// that cannot be examined, for example below a folder without search permission, counts as absent.
bool exists_at(const Path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

/// The error's cause, without the path that the message names already.
std::string cause_of(const AppError& error) { return std::string(error.cause().value_or(error.text())); }

/// What a file of the workspace is, in both languages.
struct FileWhat {
  std::string_view zh;
  std::string_view en;
};
constexpr FileWhat kWorkspaceFile = {"工作区文件", "workspace file"};
constexpr FileWhat kDailyFile = {"每日记忆文件", "daily memory file"};

Result<std::optional<std::string>> read_named(Files& files, const Path& path, FileWhat what,
                                              std::string_view filename) {
  // A missing file is a success without text, which sets it apart from a file that is there but
  // cannot be read.
  if (!exists_at(path)) return std::optional<std::string>();
  Result<std::string> text = files.read_text_file(path);
  if (!text) {
    return file_failure(fmt::format("无法读取{} {}", what.zh, filename),
                        fmt::format("Failed to read {} {}", what.en, filename), cause_of(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

// A memory file as the scan found it. Size and time come from lstat and the text from a later
// read, so they can differ when the file changes in between.
struct KeptFile {
  std::string filename;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::string text;
};

/// Every regular `.md` file of the memory folder (no links, no folders), with its text or "" when unreadable.
Result<std::vector<KeptFile>> scan_memory_folder(Files& files) {
  const Path folder = TRY(memory_dir(files));
  std::vector<KeptFile> kept;
  // A memory folder that was not made yet is an empty list, not a failure.
  if (!exists_at(folder)) return kept;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return file_failure("无法读取记忆目录", "Failed to read memory directory", error.message());
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    // A failure while stepping ends the loop, and the files gathered so far are still returned.
    if (error) break;
    // This is the name for display and sorting. It can differ from the one on disk when that is
    // not valid UTF-8, so the calls below use the entry's own path.
    const std::string name = to_valid_utf8(entries->path().filename().string());
    std::error_code entry_error;
    // is_regular_file follows links and would accept a link to a regular file, hence the second
    // question. The suffix is matched with its case: `notes.MD` is skipped.
    if (!name.ends_with(".md") || !entries->is_regular_file(entry_error) ||
        entries->is_symlink(entry_error)) {
      continue;
    }
    struct stat info{};
    // Examined once more without following links, because the entry may have been replaced since
    // the checks above.
    if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Whole seconds since 1970. An earlier time becomes 0, since a negative one would turn into a
    // huge number in the unsigned field.
    KeptFile file{name, static_cast<std::uint64_t>(info.st_size),
                  info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec), ""};
    if (Result<std::string> text = files.read_text_file(entries->path())) file.text = std::move(*text);
    kept.push_back(std::move(file));
  }
  // Names in one folder differ, so the order is total.
  std::ranges::sort(kept, std::ranges::greater{}, &KeptFile::filename);
  // Descending names put 2024-05-02.md before 2024-05-01.md. Names that are no dates sort among
  // them: notes.md comes ahead of both, as letters follow digits in ASCII.
  return kept;
}

// Strips the suffix without checking for a date: `2024-05-01.md` gives `2024-05-01`, `notes.md`
// gives `notes`, and `a.md.md` gives `a`.
std::string date_of(std::string_view filename) {
  while (filename.ends_with(".md")) filename.remove_suffix(3);
  return std::string(filename);
}

// True where a UTF-8 character may start or the text ends. Continuation bytes have the form
// 10xxxxxx, so the mask 0xC0 leaves 0x80 for them and for no other byte.
bool is_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Cuts about 120 bytes around a hit and widens both ends to whole characters. In 1000 bytes of
// ASCII, position 200 gives bytes 150 to 269 with dots on both sides; position 30 starts at 0,
// without leading dots.
std::string snippet_around(std::string_view text, std::size_t position) {
  const std::size_t n = text.size();
  // The position was found in the lower-cased text, whose length in bytes can differ from this
  // one's; the limit to n keeps substr in range. The comparison with 50 keeps the unsigned
  // subtraction from wrapping.
  std::size_t start = std::min(position >= 50 ? position - 50 : 0, n);
  while (start > 0 && !is_boundary(text, start)) --start;
  std::size_t end = std::min(position + 70, n);
  while (end < n && !is_boundary(text, end)) ++end;
  std::string snippet = start > 0 ? "..." : "";
  snippet += text.substr(start, end - start);
  if (end < n) snippet += "...";
  return snippet;
}

std::string snippet_of_start(std::string_view text) {
  // The limit moves up to the next character: when a three-byte character fills bytes 119 to 121,
  // `end` goes from 120 to 122.
  std::size_t end = std::min<std::size_t>(120, text.size());
  while (end < text.size() && !is_boundary(text, end)) ++end;
  std::string snippet(text.substr(0, end));
  if (end < text.size()) snippet += "...";
  return snippet;
}

/// The full lower-case mapping; plain ASCII text, the usual case, takes the short way.
std::string lower_case(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xE4 would be negative there and pass as
  // ASCII.
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? ascii_lower(text) : to_lower(text);
}

}  // namespace

Result<EditedFile> read_workspace_file(Files& files, std::string_view filename) {
  TRY(check_workspace_filename(filename));
  // A missing file reaches edited_file as an empty optional, so it is an answer and not an error.
  return edited_file(
      TRY(read_named(files, TRY(workspace_dir(files)) / std::string(filename), kWorkspaceFile, filename)));
}

Result<> write_workspace_file(Files& files, std::string_view filename, std::string_view expected_revision,
                              std::string_view content) {
  TRY(check_workspace_filename(filename));
  const Path folder = TRY(workspace_dir(files));
  std::error_code error;
  // Lets the first save work before the workspace exists; a folder that is already there is no
  // error.
  std::filesystem::create_directories(folder, error);
  if (error)
    return file_failure("无法创建工作区目录", "Failed to create workspace directory", error.message());
  const Path path = folder / std::string(filename);
  if (Result<> written =
          write_edited_file(files, path, expected_revision, content, "OpenClaw workspace file");
      !written) {
    // Passed on unchanged, so that callers can still recognise an outside change by told();
    // file_failure would build a new error in its place.
    if (written.error().told() == Told::FileChangedOutside) return written;
    return file_failure(fmt::format("无法写入工作区文件 {}", filename),
                        fmt::format("Failed to write workspace file {}", filename), written.error().text());
  }
  return {};
}

Result<Path> prepare_workspace_directory(Files& files, std::string_view subdir) {
  const Path workspace = TRY(get_openclaw_workspace_dir(files));
  // Anything but exactly "memory", the empty string included, means the workspace itself. The
  // argument is compared but does not become part of the path.
  const Path target = subdir == "memory" ? workspace / "memory" : workspace;
  if (!exists_at(target)) {
    std::error_code error;
    std::filesystem::create_directories(target, error);
    if (error) {
      return file_failure("无法创建目录", "Failed to create directory", error.message());
    }
  }
  return target;
}

bool is_daily_memory_filename(std::string_view filename) {
  // \p{Nd} is every script's decimal digit; a full match refuses a trailing line feed.
  static const RE2 pattern(R"(\p{Nd}{4}-\p{Nd}{2}-\p{Nd}{2}\.md)");
  // The pattern is compiled on the first call and reused. `2024-13-99.md` matches, `2024-1-05.md`
  // does not.
  return RE2::FullMatch(filename, pattern);
}

Result<std::vector<DailyMemoryFileInfo>> list_daily_memory_files(Files& files) {
  std::vector<DailyMemoryFileInfo> listed;
  // The scan goes by suffix, so `notes.md` is listed too, though the functions that take a daily
  // file name refuse it.
  for (KeptFile& file : TRY(scan_memory_folder(files))) {
    listed.push_back({file.filename, date_of(file.filename), file.size, file.modified,
                      std::string(take_chars(file.text, kPreviewChars))});
  }
  return listed;
}

Result<EditedFile> read_daily_memory_file(Files& files, std::string_view filename) {
  TRY(check_daily_filename(filename));
  return edited_file(
      TRY(read_named(files, TRY(memory_dir(files)) / std::string(filename), kDailyFile, filename)));
}

Result<> write_daily_memory_file(Files& files, std::string_view filename, std::string_view expected_revision,
                                 std::string_view content) {
  TRY(check_daily_filename(filename));
  const Path folder = TRY(memory_dir(files));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return file_failure("无法创建记忆目录", "Failed to create memory directory", error.message());
  const Path path = folder / std::string(filename);
  if (Result<> written =
          write_edited_file(files, path, expected_revision, content, "OpenClaw daily memory file");
      !written) {
    // Kept apart for the same reason as in write_workspace_file.
    if (written.error().told() == Told::FileChangedOutside) return written;
    return file_failure(fmt::format("无法写入每日记忆文件 {}", filename),
                        fmt::format("Failed to write daily memory file {}", filename),
                        written.error().text());
  }
  return {};
}

Result<> delete_daily_memory_file(Files& files, std::string_view filename) {
  TRY(check_daily_filename(filename));
  const Path path = TRY(memory_dir(files)) / std::string(filename);
  // A link without a target counts as present here, and the removal below takes the link itself,
  // not what it points to.
  if (!exists_at(path)) return {};
  std::error_code error;
  struct stat info{};
  // std::filesystem::remove would delete an empty folder, so a folder with a date for its name is
  // made an error instead.
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    error = std::make_error_code(std::errc::is_a_directory);
  } else {
    // Stands directly before the removal it names, on the branch that removes; keep the two
    // together.
    reach_write_step(WriteStep::Unlink, path);
    std::filesystem::remove(path, error);
  }
  if (error) {
    return file_failure(fmt::format("无法删除每日记忆文件 {}", filename),
                        fmt::format("Failed to delete daily memory file {}", filename), error.message());
  }
  return {};
}

Result<std::vector<DailyMemorySearchResult>> search_daily_memory_files(Files& files, std::string_view query) {
  std::vector<DailyMemorySearchResult> found;
  // An empty query has to stop here: find would report a hit at `at` and the step of 0 would
  // repeat it forever. It also returns before the configuration is read.
  if (query.empty() || !exists_at(TRY(memory_dir(files)))) return found;
  const std::string needle = lower_case(query);
  for (const KeptFile& file : TRY(scan_memory_folder(files))) {
    const std::string date = date_of(file.filename);
    const std::string lower = lower_case(file.text);
    std::vector<std::size_t> positions;
    // The search goes on behind each hit, so hits do not overlap: `aa` in `aaaa` counts 2, not 3.
    for (std::size_t at = lower.find(needle); at != std::string::npos;
         at = lower.find(needle, at + needle.size())) {
      positions.push_back(at);
    }
    // A file that matches by its date alone is still a result, with a count of 0 and the start of
    // its text as the snippet.
    const bool date_hit = lower_case(date).contains(needle);
    if (positions.empty() && !date_hit) continue;
    // Matching used the lower-cased copy; the snippet is cut from the original text, so it keeps
    // its capitals.
    found.push_back(
        {file.filename, date, file.size, file.modified,
         positions.empty() ? snippet_of_start(file.text) : snippet_around(file.text, positions.front()),
         positions.size()});
  }
  return found;
}

}  // namespace quilvane
