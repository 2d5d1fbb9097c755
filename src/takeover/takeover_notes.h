// What the takeover's files share: the settings keys it notes its work under, the app's id read from a
// command, and the failures of several apps told as one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/app_type.h"
#include "tools/takeover_live.h"

namespace quilvane {

/// `app` as a command sends it: only an app the proxy can take over.
Outcome<AppType> parse_takeover_app(std::string_view text);

/// What the takeover last wrote into the app's files, in the form of its kept copy.
std::string takeover_written_key(AppType app);

/// A hot switch changes the live backup, the tool's files and both current ids one after the other. What they
/// held before is noted first, so that a start after a kill in the middle can put them back together.
std::string hot_switch_note_key(std::string_view app);

/// The failures joined by "；"; one alone is told as it is.
AppError join_errors(std::vector<AppError> errors);

/// An id as the hot switch's note holds it: none is null.
Json optional_text(const std::optional<std::string>& text);
std::optional<std::string> optional_text(const JsonView& value);

}  // namespace quilvane
