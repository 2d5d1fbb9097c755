#include "takeover/takeover_notes.h"

#include <fmt/ranges.h>

namespace quilvane {

Outcome<AppType> parse_takeover_app(std::string_view text) {
  const auto app = parse_app_type(text);
  if (!app) return fail_after(app.error(), "无效的应用类型: {}", app.error().text());
  if (!is_takeover_app(*app))
    return fail_told(Told::TakeoverUnsupported, {app_id(*app)}, "{} 不支持本地路由", app_id(*app));
  return *app;
}

std::string takeover_written_key(AppType app) { return fmt::format("takeover_written_{}", app_id(app)); }

std::string hot_switch_note_key(std::string_view app) {
  return fmt::format("hot_switch_in_progress_{}", app);
}

AppError join_errors(std::vector<AppError> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  std::vector<std::string_view> texts;
  for (const AppError& error : errors) texts.push_back(error.text());
  return AppError::message(fmt::format("{}", fmt::join(texts, "；")));
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> optional_text(const JsonView& value) {
  if (const auto text = value.string()) return std::string(*text);
  return std::nullopt;
}

}  // namespace quilvane
