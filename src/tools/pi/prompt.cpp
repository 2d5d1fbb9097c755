// Pi reads `AGENTS.md` in its agent directory, and edits it too: the file is the state, changed only under
// the Pi prompt-file lock and against the revision read.
#include "settings/tool_paths.h"
#include "tools/pi/pi_prompt_files.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kLabel = "Pi AGENTS.md";

class PiAgentsFile final : public GuardedPromptFile {
 public:
  std::unique_lock<std::mutex> lock() const override { return lock_pi_prompt_files(); }
  Result<RevisionedText> read(const Path& path) const override { return read_revisioned_text(path, kLabel); }
  Result<> write(Files& files, const Path& path, std::string_view expected,
                 std::string_view text) const override {
    return write_revisioned_text(files, path, expected, text, kLabel);
  }
  Result<> remove(const Path& path, std::string_view expected) const override {
    TRY(remove_revisioned_file(path, expected, kLabel));
    return {};
  }
};

class PiPromptFacet final : public PromptFacet {
 public:
  Result<Path> prompt_folder() const override { return get_pi_agent_dir(); }
  std::string_view prompt_file_name() const override { return "AGENTS.md"; }
  const GuardedPromptFile* guarded() const override { return &file_; }

 private:
  PiAgentsFile file_;
};

}  // namespace

const PromptFacet& pi_prompt_facet() {
  static const PiPromptFacet facet;
  return facet;
}

}  // namespace quilvane
