// The user's language, as the environment tells it.
#pragma once

namespace quilvane {

/// Whether messages should be Chinese: the first of LC_ALL, LC_MESSAGES and LANG that is set decides, as
/// everywhere on this system, by starting with "zh".
bool is_chinese_locale();

}  // namespace quilvane
