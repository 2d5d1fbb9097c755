/*
 * Judges by the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
 */
#include "platform/locale.h"

#include "platform/environment.h"

namespace quilvane {

bool is_chinese_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = get_env(name);
    if (value && !value->empty()) return value->starts_with("zh");
  }
  return false;
}

}  // namespace quilvane
