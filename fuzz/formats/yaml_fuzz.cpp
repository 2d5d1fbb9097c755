// Any bytes into the YAML reader that Hermes's config.yaml and the skills' front matter pass: it must refuse
// or read them within its bounds, never crash, and what it reads must be written back to the same value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "formats/yaml_sections.h"

namespace {

using namespace quilvane;

bool same(const Json& a, const Json& b) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yaml::keep_last_sections(text);
  const auto value = yaml::parse(text);
  if (!value) return 0;
  const std::string written = yaml::write(*value);
  const auto again = yaml::parse(written);
  if (!again || !same(*value, *again)) {
    std::fprintf(stderr, "written back differently\n---\n%s\n---\n", written.c_str());
    std::abort();
  }
  return 0;
}
