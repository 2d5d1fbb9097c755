// The instruction file each tool reads its system prompt from (`CLAUDE.md`, `AGENTS.md`, ...), as the prompt
// service asks for it. A tool without one (Claude Desktop) has no facet.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "model/app_type.h"

namespace quilvane {

class Files;

/// A file's text and its revision: the SHA-256 of its bytes in lower-case hex, or "missing".
struct RevisionedText {
  std::optional<std::string> content;
  std::string revision;
};

/// A prompt file that the tool edits too, so that Quilvane changes it only under one process-wide lock and
/// against the revision it read. Its text is the state: the enabled entry is whichever entry holds it.
class GuardedPromptFile {
 public:
  virtual ~GuardedPromptFile() = default;
  /// Held for a whole read, check and write; not re-entrant.
  virtual std::unique_lock<std::mutex> lock() const = 0;
  virtual Result<RevisionedText> read(const Path& path) const = 0;
  /// Refused when the file changed since `expected_revision`, or the text is too large. Written through
  /// the command's handle, under its plan.
  virtual Result<> write(Files& files, const Path& path, std::string_view expected_revision,
                         std::string_view text) const = 0;
  /// A file already gone counts as removed.
  virtual Result<> remove(const Path& path, std::string_view expected_revision) const = 0;
};

class PromptFacet {
 public:
  virtual ~PromptFacet() = default;
  virtual Result<Path> prompt_folder() const = 0;
  virtual std::string_view prompt_file_name() const = 0;
  /// The guarded layer, for a tool whose file is its state; null when Quilvane's entries are the state and
  /// the file mirrors the enabled one.
  virtual const GuardedPromptFile* guarded() const { return nullptr; }

  Result<Path> prompt_file() const { return TRY(prompt_folder()) / std::string(prompt_file_name()); }
};

/// Null for a tool that reads no prompt file.
const PromptFacet* prompt_facet(AppType app);
/// As `prompt_facet`, failing with `app.prompts_unsupported` for a tool without one.
Result<const PromptFacet*> require_prompt_facet(AppType app);
/// The facet's prompt file: the `PromptFileLocator` that `app/` plugs into `settings/tool_paths.h`.
Result<Path> locate_prompt_file(AppType app);

/// A facet whose folder is one of the tool's directories.
class FolderPromptFacet final : public PromptFacet {
 public:
  using Folder = Path (*)();
  constexpr FolderPromptFacet(Folder folder, std::string_view name) : folder_(folder), name_(name) {}
  Result<Path> prompt_folder() const override { return folder_(); }
  std::string_view prompt_file_name() const override { return name_; }

 private:
  Folder folder_;
  std::string_view name_;
};

}  // namespace quilvane
