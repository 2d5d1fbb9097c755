// Installing and updating the tools, opening a terminal on a provider, and the environment variables in the
// shell start-up files that would override what Quilvane writes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/record.h"
#include "base/result.h"
#include "installs/tool_versions.h"
#include "platform/write_plan.h"
#include "tools/session_scan.h"

namespace quilvane {

/// A folder of its own under the temporary folder, 0700, removed with everything in it when this goes.
class PrivateTempDir {
 public:
  static Result<PrivateTempDir, std::string> create(std::string_view label);
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, Path())) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir();
  const Path& path() const { return path_; }
  /// Leaves the folder to whoever runs the script in it, which removes it.
  Path release() { return std::exchange(path_, Path()); }
  /// Writes a file for the owner only (0600).
  Result<Path, std::string> write(std::string_view name, std::string_view text) const;

 private:
  explicit PrivateTempDir(Path path) : path_(std::move(path)) {}
  Path path_;
};

/// The `sh` script that installs or updates the tools, a section for each, stopping at the first failure.
/// Errors: "Unsupported tool action: {}", "No supported tools selected", "Unsupported tool action target:
/// {}".
Result<std::string, std::string> build_lifecycle_script(const std::vector<const InstallFacet*>& tools,
                                                        std::string_view action);

/// One line of the script's output as it ran, without its line break; invalid UTF-8 replaced.
struct LifecycleLine {
  bool standard_error = false;
  std::string text;
};

/// Runs the script without a time limit, handing each line of its output to `on_line` while it runs; a
/// failure answers its last 8 lines of output.
Result<void, std::string> run_tool_lifecycle_action(
    const std::vector<const InstallFacet*>& tools, std::string_view action,
    const std::function<void(const LifecycleLine&)>& on_line = {});

/// The variables a provider's settings give a terminal: its `env` texts, and a Gemini or Codex key.
std::vector<std::pair<std::string, std::string>> provider_terminal_env(const Json& settings,
                                                                       std::string_view app);

/// Opens the user's terminal running Claude Code with the variables as its settings (`--settings`). The file
/// lives only in a 0700 folder that the script removes when it ends, whichever way, and that is removed here
/// when the start fails.
Result<> open_terminal_with_env(const std::vector<std::pair<std::string, std::string>>& env,
                                const std::optional<std::string>& cwd,
                                const std::optional<std::string>& preferred_terminal);

/// How a tool would be started inside WSL, as the window sends it per tool; no tool runs inside WSL here, so
/// it is read and checked, and used for nothing else.
struct WslShellPreferenceInput {
  std::optional<std::string> wsl_shell;
  std::optional<std::string> wsl_shell_flag;

  static constexpr auto fields =
      record("WslShellPreferenceInput", optional("wslShell", &WslShellPreferenceInput::wsl_shell),
             optional("wslShellFlag", &WslShellPreferenceInput::wsl_shell_flag));
};
using WslShellByTool = std::map<std::string, WslShellPreferenceInput>;

struct EnvConflict {
  std::string var_name;
  std::string var_value;
  std::string source_type;
  std::string source_path;

  bool operator==(const EnvConflict&) const = default;
  static constexpr auto fields =
      record("EnvConflict", required("varName", &EnvConflict::var_name),
             required("varValue", &EnvConflict::var_value), required("sourceType", &EnvConflict::source_type),
             required("sourcePath", &EnvConflict::source_path));
};

struct BackupInfo {
  std::string backup_path;
  std::string timestamp;
  std::vector<EnvConflict> conflicts;

  static constexpr auto fields =
      record("BackupInfo", required("backupPath", &BackupInfo::backup_path),
             required("timestamp", &BackupInfo::timestamp), required("conflicts", &BackupInfo::conflicts));
};

/// The shell start-up files read for assignments: `~/.profile`, `~/.bashrc`, `~/.zshrc` and
/// `~/.config/environment.d/*.conf`.
std::vector<Path> environment_files();

std::vector<EnvConflict> check_env_conflicts(Files& files, std::string_view app);
/// Writes the backup (0600) first, then removes each assignment from its file.
Result<BackupInfo, std::string> delete_env_vars(Files& files, const std::vector<EnvConflict>& conflicts);
/// Writes each variable of the backup back into its file, quoted.
Result<void, std::string> restore_env_backup(Files& files, std::string_view backup_path);

}  // namespace quilvane
