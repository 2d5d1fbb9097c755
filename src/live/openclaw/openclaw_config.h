// OpenClaw's `openclaw.json` (JSON5): read plainly, and written one top-level section at a time so that every
// other byte of the hand-edited file stays, with a backup of the old file and a health report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/told.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

struct OpenClawWriteOutcome {
  std::optional<std::string> backup_path;
  /// The settings OpenClaw calls unsupported, deprecated or malformed, as the file now stands.
  std::vector<Warning> warnings;

  static constexpr auto fields =
      record("OpenClawWriteOutcome", optional("backupPath", &OpenClawWriteOutcome::backup_path).omit_none(),
             defaulted("warnings", &OpenClawWriteOutcome::warnings).omit_empty());
};

/// The settings OpenClaw's own messages call unsupported, deprecated or malformed, each told by the setting's
/// path; never fails.
std::vector<Warning> collect_openclaw_health_warnings(const Json& config);

Path get_openclaw_config_path();
/// The folder OpenClaw's agent works in, where it loads `AGENTS.md` and the other files of its workspace:
/// the one `agents.defaults.workspace` of `openclaw.json` names, else `workspace` in the OpenClaw directory.
/// The prompt file, the workspace editor and the daily memory all ask this. Fails when the configuration
/// cannot be read.
Result<Path> get_openclaw_workspace_dir(Files& files);

/// The file as it was read: its text, or nothing when it was absent.
struct OpenClawFileState {
  std::optional<std::string> text;
  bool operator==(const OpenClawFileState&) const = default;
};

/// The file's state and its plain value; an absent file reads as `{models: {mode: "merge", providers: {}}}`.
struct OpenClawSnapshot {
  OpenClawFileState state;
  Json value;
};
Result<OpenClawSnapshot> read_openclaw_snapshot(Files& files);
Result<Json> parse_openclaw_config(Files& files);

/// Replaces (or appends) the top-level member `name` with `value`, after reading the file.
Result<OpenClawWriteOutcome> write_openclaw_config(Files& files, std::string_view name, const Json& value);
/// The same on the text a caller built its section from: when the file is no longer that text, nothing is
/// written ("OpenClaw config changed on disk. Please reload and try again."), so a section computed from an
/// earlier read never replaces an edit made since.
Result<OpenClawWriteOutcome> write_openclaw_config(Files& files, const OpenClawFileState& base,
                                                   std::string_view name, const Json& value);
/// The same, changing the member by the smallest edit instead of writing it anew: what stays the same keeps
/// its text, comments and notation (one provider added to `models` leaves the others as the user wrote them).
Result<OpenClawWriteOutcome> edit_openclaw_config(Files& files, const OpenClawFileState& base,
                                                  std::string_view name, const Json& value);

/// Reports of `scan_openclaw_config_health`: a file that does not parse gives one warning naming it.
Result<std::vector<Warning>> scan_openclaw_config_health(Files& files);

}  // namespace quilvane
