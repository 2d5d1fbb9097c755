#include "commands/command_groups.h"

namespace quilvane {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable table;
    register_app_commands(table);
    register_settings_commands(table);
    register_global_proxy_commands(table);
    return table;
  }();
  return table;
}

}  // namespace quilvane
