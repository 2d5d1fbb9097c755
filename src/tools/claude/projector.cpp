// Claude Code's `settings.json`: the whole document is the current provider's settings.
#include "platform/json_files.h"
#include "projection/live_projector.h"
#include "projection/live_settings.h"
#include "settings/tool_paths.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

class ClaudeProjector final : public LiveProjector {
 public:
  Result<Json> read_live(Files& files) override {
    const Path path = get_claude_settings_path();
    if (!files.path_exists(path)) {
      return fail(AppError::localized("claude.live.missing", "Claude Code 配置文件不存在",
                                      "Claude settings file is missing"));
    }
    return read_json_file(files, path);
  }

  /// Replaced whole: whatever of the old file should survive is already part of the prepared settings.
  Result<> write_live(Files& files, const Provider& provider) override {
    const Json settings = migrate_claude_api_format_fields(provider.settings_config);
    return files.write_file_atomically(get_claude_settings_path(), write_json_pretty(settings) + "\n");
  }

  std::vector<Path> live_files() override { return {get_claude_settings_path()}; }
  std::vector<Path> written_files() override { return {get_claude_settings_path(), get_claude_mcp_path()}; }
};

}  // namespace

std::unique_ptr<LiveProjector> make_claude_projector() { return std::make_unique<ClaudeProjector>(); }

}  // namespace quilvane
