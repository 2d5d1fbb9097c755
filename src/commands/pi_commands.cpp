/*
 * Answers which providers are enabled in Pi's live configuration and which one is the default, as
 * one snapshot.
 */
#include "base/app_switch_locks.h"
#include "base/log.h"
#include "commands/command_groups.h"
#include "live/pi/pi_config.h"

namespace quilvane {
namespace {

struct PiCurrentState {
  std::vector<std::string> enabled_provider_ids;
  std::optional<std::string> default_provider_id;

  static constexpr auto fields =
      record("PiCurrentState", required("enabledProviderIds", &PiCurrentState::enabled_provider_ids),
             optional("defaultProviderId", &PiCurrentState::default_provider_id));
};

/// Read under Pi's switch lock, so never in the middle of a switch of its provider.
Result<PiCurrentState> get_pi_current_state(AppSwitchLocks& locks, Files& files) {
  // Taken before the first read and held until the return, so both reads fall on the same side of
  // a switch.
  const auto guard = locks.acquire_blocking("pi");
  // Without the ids there is no answer, so a failure here fails the command.
  PiCurrentState state{TRY(read_pi_live_provider_ids(files)), std::nullopt};
  if (auto settings = read_pi_settings(files)) {
    // The default is optional: if the settings cannot be read, it stays empty and the ids still go
    // out.
    state.default_provider_id = std::move(settings->default_provider);
  } else {
    log::warn("Failed to read Pi global default provider for advisory UI: {}", settings.error());
  }
  return state;
}

}  // namespace

void register_pi_commands(CommandTable& table) { table.sync("get_pi_current_state", &get_pi_current_state); }

}  // namespace quilvane
