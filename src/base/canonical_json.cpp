#include "base/canonical_json.h"

#include "base/text.h"

namespace quilvane {

std::string canonicalize_json_text(std::string_view text) {
  const JsonResult<Json> value = parse_json(trim(text));
  return value ? to_canonical_json(*value) : std::string(text);
}

std::string canonical_arguments_from_str(std::string_view text) {
  return is_blank(text) ? "{}" : canonicalize_json_text(text);
}

std::string canonical_arguments_text(JsonView arguments) {
  if (!arguments.exists()) return "{}";
  if (arguments.is_string()) return canonical_arguments_from_str(arguments.text());
  return to_canonical_json(*arguments.get());
}

}  // namespace quilvane
