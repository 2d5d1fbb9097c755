// Which tools' session logs are imported as usage, in the order a run takes them.
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/path.h"
#include "store/database.h"
#include "tools/claude/usage_import.h"
#include "tools/codex/usage_import.h"
#include "tools/gemini/usage_import.h"
#include "tools/grok/usage_import.h"
#include "tools/opencode/usage_import.h"
#include "tools/pi/usage_import.h"
#include "tools/usage_import_facet.h"

namespace quilvane {
namespace {

const ClaudeUsageImporter claude;
const CodexUsageImporter codex;
const GeminiUsageImporter gemini;
const GrokUsageImporter grok;
const OpenCodeUsageImporter opencode;
const PiUsageImporter pi;

const std::array<const SessionUsageImporter*, 6> run_order = {&claude,   &codex, &gemini,
                                                              &opencode, &grok,  &pi};

}  // namespace

std::span<const SessionUsageImporter* const> session_usage_importers() { return run_order; }

Result<> import_changed_files(Database& database, std::span<const Path> files, SessionSyncResult& total,
                              const ImportChangedFile& import_file,
                              const std::function<void(const Path& path, const AppError& why)>& failed) {
  const SessionSyncCursors cursors = TRY([&] {
    auto lock = database.lock();
    return load_session_sync_cursors(lock.connection());
  }());
  for (const Path& path : files) {
    ++total.files_scanned;
    bool ok = false;
    const std::int64_t modified = modified_ns(path, ok);
    Result<> done =
        ok ? Result<>() : fail(AppError::config(fmt::format("无法读取文件元数据: {}", std::strerror(errno))));
    const SessionSyncCursor* cursor = find_cursor(cursors, path_text(path));
    if (done && cursor && cursor->last_modified >= modified) continue;
    if (done) done = import_file(path, cursor, modified);
    if (!done) failed(path, done.error());
  }
  return {};
}

}  // namespace quilvane
