// Pi's instruction files and templates: files that Pi and the user edit as well, so each change is made only
// under one process-wide lock and against the revision its edit was based on, and no file above 1 MiB is read
// or written.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "platform/edited_file.h"
#include "tools/prompt_facet.h"

namespace quilvane {

class Files;

inline constexpr std::size_t kPiPromptFileLimit = 1024 * 1024;

/// Taken by every operation on `SYSTEM.md`, `APPEND_SYSTEM.md`, `AGENTS.md` and the templates.
std::unique_lock<std::mutex> lock_pi_prompt_files();

/// The file's bytes, at most 1 MiB; nothing when there is no such file. `label` names the file in errors.
Result<std::optional<std::string>> read_file_capped(const Path& path, std::string_view label);
/// The revision a file holding `text` has.
std::string content_revision(std::string_view text);
/// Fails with `Conflict` when the file's revision is no longer `expected`. The bytes need not be UTF-8.
Result<> ensure_file_unchanged(const Path& path, std::string_view expected, std::string_view label);
/// The text and its revision; text that is not UTF-8 is refused with "{label} must be UTF-8 (...)".
Result<RevisionedText> read_revisioned_text(const Path& path, std::string_view label);
/// Checks the size and the revision, then replaces the file atomically through `files`.
Result<> write_revisioned_text(Files& files, const Path& path, std::string_view expected,
                               std::string_view text, std::string_view label);
/// Checks the revision, then removes the file. True when a file was removed.
Result<bool> remove_revisioned_file(const Path& path, std::string_view expected, std::string_view label);

}  // namespace quilvane
