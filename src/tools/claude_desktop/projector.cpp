// Claude Desktop's profile library: the current provider becomes Quilvane's applied profile.
#include "live/claude_desktop/claude_desktop_config.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "projection/live_projector.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

class ClaudeDesktopProjector final : public LiveProjector {
 public:
  explicit ClaudeDesktopProjector(Database& db) : db_(db) {}

  Result<Json> read_live(Files&) override {
    return fail(AppError::localized(
        "claude_desktop.live.read_unsupported",
        "Claude Desktop 3P 配置不支持作为通用 live 配置导入，请使用“从 Claude 导入兼容供应商”。",
        "Claude Desktop 3P configuration cannot be imported as a generic live config. Use 'Import compatible "
        "providers from Claude' instead."));
  }

  /// Each of its files that is there is a JSON object, as Claude Desktop reads them: a write replaces the
  /// profile entry whole, so one that is not is kept aside first.
  Result<> check_live(Files& files) override {
    for (const Path& file : live_files()) {
      if (!files.is_file(file)) continue;
      const Json value = TRY(read_json_file(files, file));
      if (!value.is_object()) return fail(AppError::json(file, "not a JSON object"));
    }
    return {};
  }

  Result<> write_live(Files& files, const Provider& provider) override {
    return write_claude_desktop_live(files, db_, provider);
  }

  std::vector<Path> live_files() override {
    const auto paths = get_claude_desktop_paths();
    if (!paths) return {};
    return {paths->first_party_config, paths->third_party_config, paths->entry_file, paths->meta_file};
  }

 private:
  Database& db_;
};

}  // namespace

std::unique_ptr<LiveProjector> make_claude_desktop_projector(Database& db) {
  return std::make_unique<ClaudeDesktopProjector>(db);
}

}  // namespace quilvane
