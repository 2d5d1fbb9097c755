/*
 * Builds the key set of the visible apps on first use, taking each tool's starting state from its
 * traits.
 */
#include "settings/local_records.h"

#include "model/tool_traits.h"

namespace quilvane {

const AppKeys& visible_app_keys() {
  static const AppKeys keys = [] {
    AppKeys all = app_keys("VisibleApps", kAllApps);
    for (const ToolTraits& tool : all_tool_traits()) all.initially_on.set(tool.app, tool.shown_at_first);
    return all;
  }();
  return keys;
}

}  // namespace quilvane
