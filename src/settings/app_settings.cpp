/*
 * Turns the settings record into JSON text and back, with the keys taken from the record's own
 * `fields` table.
 */
#include "settings/app_settings.h"

namespace quilvane {

JsonResult<AppSettings> read_app_settings(std::string_view text) { return from_json_text<AppSettings>(text); }

std::string write_app_settings_pretty(const AppSettings& settings) {
  return write_json_pretty(to_json(settings));
}

std::string write_app_settings_compact(const AppSettings& settings) { return write_json(to_json(settings)); }

}  // namespace quilvane
