/*
 * Serves the same three operations, reading the local file, naming the current provider and
 * disabling it, for two variants. Each function takes its variant as a template argument, so an
 * instantiation is a plain function pointer and the caller has no variant to pass.
 */
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "live/opencode/omo_config.h"

namespace quilvane {
namespace {

template <const OmoVariant& variant>
Result<OmoLocalFileData> read_local_file(Files& files) {
  return read_omo_local_config(files, variant);
}

template <const OmoVariant& variant>
Result<std::string> get_current_id(AppState& state) {
  return current_omo_provider_id(state.db, variant);
}

template <const OmoVariant& variant>
Result<> disable_current(AppState& state, Files& files) {
  return disable_current_omo(files, state.db, variant);
}

}  // namespace

// A new variant needs its own instantiation and command name for each operation.
void register_omo_commands(CommandTable& table) {
  table.async("read_omo_local_file", &read_local_file<kOmoVariant>);
  table.async("read_omo_slim_local_file", &read_local_file<kOmoSlimVariant>);
  table.async("get_current_omo_provider_id", &get_current_id<kOmoVariant>);
  table.async("get_current_omo_slim_provider_id", &get_current_id<kOmoSlimVariant>);
  table.async("disable_current_omo", &disable_current<kOmoVariant>);
  table.async("disable_current_omo_slim", &disable_current<kOmoSlimVariant>);
}

}  // namespace quilvane
