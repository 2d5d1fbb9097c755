// A prompt offered by a deep link.
#pragma once

#include "base/left_undone.h"
#include "model/deeplink_request.h"
#include "platform/write_plan.h"
#include "store/database.h"

namespace quilvane {

/// Stores the link's prompt for its app, enabled when the link says so. Answers the new id.
Result<std::string> import_prompt_from_deeplink(Files& files, Database& database,
                                                const DeepLinkImportRequest& request, LeftUndone& undone);

}  // namespace quilvane
