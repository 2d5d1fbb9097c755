#include "projection/live_projector.h"

namespace quilvane {

Result<> LiveProjector::remove_live_provider(std::string_view id) {
  (void)id;
  return fail(AppError::invalid_input("This app keeps one provider in its live files"));
}

Result<LiveProjector*> LiveProjectors::get(AppType app) const {
  if (LiveProjector* projector = find(app)) return projector;
  return fail_message("App {} has no live configuration writer", app_id(app));
}

std::vector<std::string> member_keys(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

}  // namespace quilvane
