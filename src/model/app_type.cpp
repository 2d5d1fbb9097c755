/*
 * Reads a tool from typed text, and formats a tool as its id, which the error message for unknown
 * text relies on.
 */
#include "model/app_type.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {

Result<AppType> parse_app_type(std::string_view text) {
  const std::string id = to_lower(trim(text));
  if (const std::optional<AppType> app = enum_from_name<AppType>(id)) return *app;
  // Lowering the case turns `claudeDesktop` into `claudedesktop`, which the table of names lacks,
  // so it is matched here.
  if (id == "claudedesktop") return AppType::ClaudeDesktop;
  if (is_one_of(id, {"grok", "grok-build", "grok_build"})) return AppType::GrokBuild;

  const std::string allowed = fmt::format("{}", fmt::join(kAllApps, ", "));
  // The message quotes the trimmed, lower-case id, not the text as typed.
  return fail(AppError::localized("unsupported_app",
                                  fmt::format("不支持的应用标识: '{}'。可选值: {}。", id, allowed),
                                  fmt::format("Unsupported app id: '{}'. Allowed: {}.", id, allowed)));
}

}  // namespace quilvane

fmt::format_context::iterator fmt::formatter<quilvane::AppType>::format(quilvane::AppType app,
                                                                        format_context& context) const {
  return formatter<string_view>::format(quilvane::app_id(app), context);
}
