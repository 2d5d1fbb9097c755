// What the sync, export and import commands answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/told.h"

namespace quilvane {

/// What a sync, an export or an import answers: what it did. What it went on without (a follow-up that
/// failed, a status that could not be stored) is answered beside it, in the call's envelope.
struct SyncOutcome {
  std::optional<bool> success;
  /// "uploaded" or "downloaded".
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::string> file_path;
  std::optional<std::string> backup_id;
  /// Where a download came from: the layout ("current" or "legacy") and the remote folder.
  std::optional<std::string> source_layout;
  std::optional<std::string> source_path;

  using R = SyncOutcome;
  static constexpr auto fields =
      record("SyncOutcome", optional("success", &R::success).omit_none(),
             optional("status", &R::status).omit_none(), optional("message", &R::message).omit_none(),
             optional("filePath", &R::file_path).omit_none(), optional("backupId", &R::backup_id).omit_none(),
             optional("sourceLayout", &R::source_layout).omit_none(),
             optional("sourcePath", &R::source_path).omit_none());
};

}  // namespace quilvane
