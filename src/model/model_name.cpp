/*
 * Cuts one trailing "[1m]" and leaves the rest's letter case and spaces as they are.
 */
#include "model/model_name.h"

#include "base/text.h"

namespace quilvane {

std::string strip_1m_suffix(std::string_view model) {
  if (model.size() >= 4 && ascii_lower(model.substr(model.size() - 4)) == "[1m]")
    return std::string(model.substr(0, model.size() - 4));
  return std::string(model);
}

}  // namespace quilvane
