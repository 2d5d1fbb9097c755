#include "commands/command_groups.h"
#include "shell/lightweight_mode.h"
#include "store/startup_status.h"

namespace quilvane {

namespace {

bool is_lightweight_mode() { return lightweight_mode_flag().load(); }

}  // namespace

void register_app_commands(CommandTable& table) {
  table.sync("is_lightweight_mode", &is_lightweight_mode);
  table.async("get_init_error", &read_init_error);
  table.async("get_migration_result", &take_migration_result);
}

}  // namespace quilvane
