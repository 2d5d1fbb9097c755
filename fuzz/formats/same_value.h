// Whether two values a reader gave are the same, members in any order and a NaN equal to a NaN: what the
// format readers' fuzzers compare a value with the one read back from it.
#pragma once

#include <cmath>

#include "base/json.h"

namespace quilvane::fuzz {

inline bool same(const Json& a, const Json& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double();
    const double y = b.get_double();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const Json* other = y.if_contains(member.key());
      if (!other || !same(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace quilvane::fuzz
