// The tools' installs, versions and terminals, and the environment variables that would override them.
#include "base/told_kinds.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "installs/tool_actions.h"
#include "installs/tool_commands.h"

namespace quilvane {
namespace {

/// `wslShellByTool` is read and has no use here: no tool runs inside WSL on this system.
std::vector<ToolVersion> get_tool_versions(std::optional<std::vector<std::string>> tools,
                                           std::optional<WslShellByTool> /*wsl_shell_by_tool*/) {
  return get_tool_versions_of(select_tools(tools));
}

Result<std::vector<ToolInstallationProbe>> probe_tool_installations(std::vector<std::string> tools) {
  const auto selected = select_tools(tools);
  if (selected.empty()) return fail_told(Told::NoToolsSelected, {}, "No supported tools selected");
  std::vector<ToolInstallationProbe> probes;
  for (const InstallFacet* facet : selected) probes.push_back(probe_tool_installation(*facet));
  return probes;
}

/// Each line of the script's output goes to the page as `tool-lifecycle-output` while the script runs.
Result<> run_lifecycle(AppHandle& app, std::vector<std::string> tools, std::string action,
                       std::optional<WslShellByTool> /*wsl_shell_by_tool*/) {
  // The action is checked before the tools, as the script's builder does; the window asks only for an
  // install or an update, so an unknown one is a caller's mistake, told in its text.
  if (auto parsed = parse_tool_action(action); !parsed) return fail_message("{}", parsed.error());
  const auto selected = select_tools(tools);
  if (selected.empty()) return fail_told(Told::NoToolsSelected, {}, "No supported tools selected");
  auto done = run_tool_lifecycle_action(selected, action, [&](const LifecycleLine& line) {
    app.emit(kToolLifecycleOutput, {action, tools, line.standard_error ? "stderr" : "stdout", line.text});
  });
  if (!done) return fail_told(Told::ToolActionFailed, {}, "{}", done.error());
  return {};
}

Result<bool> open_provider_terminal(AppState& state, Files& files, std::string app, std::string provider_id,
                                    std::optional<std::string> cwd) {
  const AppType parsed = TRY(parse_app_type(app));
  const OrderedMap<Provider> providers = TRY(state.providers.get_providers(files, parsed));
  const Provider* provider = providers.find(provider_id);
  if (!provider) return fail_told(Told::ProviderNotFound, {provider_id}, "提供商 {} 不存在", provider_id);
  TRY(open_terminal_with_env(provider_terminal_env(provider->settings_config, app_id(parsed)), cwd,
                             settings_store().get_preferred_terminal()));
  return true;
}

std::vector<EnvConflict> check_conflicts(Files& files, std::string app) {
  return check_env_conflicts(files, app);
}
Result<BackupInfo> delete_vars(Files& files, std::vector<EnvConflict> conflicts) {
  auto backup = delete_env_vars(files, conflicts);
  if (!backup) return fail_told(Told::EnvVarsNotRemoved, {}, "{}", backup.error());
  return std::move(*backup);
}
Result<> restore_backup(Files& files, std::string backup_path) {
  if (auto restored = restore_env_backup(files, backup_path); !restored)
    return fail_told(Told::EnvVarsNotRestored, {backup_path}, "{}", restored.error());
  return {};
}

}  // namespace

void register_install_commands(CommandTable& table) {
  table.async("get_tool_versions", &get_tool_versions, "tools", "wslShellByTool");
  table.async("probe_tool_installations", &probe_tool_installations, "tools");
  table.async("run_tool_lifecycle_action", &run_lifecycle, "tools", "action", "wslShellByTool");
  table.async("open_provider_terminal", &open_provider_terminal, "app", "providerId", "cwd");
  table.async("check_env_conflicts", &check_conflicts, "app");
  table.async("delete_env_vars", &delete_vars, "conflicts");
  table.async("restore_env_backup", &restore_backup, "backupPath");
}

}  // namespace quilvane
