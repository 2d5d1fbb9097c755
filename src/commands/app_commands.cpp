#include "commands/command_groups.h"
#include "shell/lightweight_mode.h"

namespace quilvane {

namespace {

bool is_lightweight_mode() { return lightweight_mode_flag().load(); }

}  // namespace

void register_app_commands(CommandTable& table) { table.sync("is_lightweight_mode", &is_lightweight_mode); }

}  // namespace quilvane
