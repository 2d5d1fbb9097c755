#include "tools/tool_credentials.h"

#include "base/time.h"

namespace quilvane::tools {

std::optional<std::int64_t> parse_expiry_seconds(std::string_view text) {
  if (const auto time = parse_rfc3339(text)) return to_unix_seconds(*time);
  if (const auto time = parse_rfc3339(std::string(text) + "Z")) return to_unix_seconds(*time);
  return std::nullopt;
}

}  // namespace quilvane::tools
