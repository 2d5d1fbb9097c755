// Where each tool keeps its configuration, and whether it is there: a row a tool, in the tool registry.
#pragma once

#include <functional>

#include "model/app_type.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"
#include "store/database.h"

namespace quilvane {

/// `proxy_running` tells the Claude Desktop status which address its gateway should have.
Result<ConfigStatus> get_config_status(Files& files, Database& db, AppType app, bool proxy_running);
Result<Path> get_config_dir(AppType app);
/// Creates the folder when it is missing; `open` hands it to the desktop's file manager.
Result<> open_folder(const Path& folder, const std::function<Result<>(const Path&)>& open);

}  // namespace quilvane
