// A tool's importer of usage from its own session logs, for the work the tool did without the proxy.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "usage/session_import.h"

namespace quilvane {

class Database;

class SessionUsageImporter {
 public:
  virtual ~SessionUsageImporter() = default;
  /// As the run's error lines name the tool: "Claude", "Gemini".
  virtual std::string_view label() const = 0;
  /// Reads what changed since the last run. Fails only when it cannot start; a file that fails is a line of
  /// the result's errors, and its cursor stays where it was.
  virtual Result<SessionSyncResult> import(Database& database) const = 0;
};

/// How an importer reads one file: its cursor (nothing for a file not read before) and its modification time.
using ImportChangedFile =
    std::function<Result<>(const Path& path, const SessionSyncCursor* cursor, std::int64_t modified)>;
/// Counts each of `files` in `total`'s `files_scanned` and hands those modified since their cursor to
/// `import_file`; an unchanged file is not opened. A file whose time cannot be read or whose import fails
/// goes to `failed` with why, and the run goes on. Fails only when the cursors cannot be read.
Result<> import_changed_files(Database& database, std::span<const Path> files, SessionSyncResult& total,
                              const ImportChangedFile& import_file,
                              const std::function<void(const Path& path, const AppError& why)>& failed);

/// In the order a run takes them.
std::span<const SessionUsageImporter* const> session_usage_importers();

}  // namespace quilvane
