// Any bytes into the YAML reader that Hermes's config.yaml and the skills' front matter pass: it must refuse
// or read them within its bounds, never crash, and what it reads must be written back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "formats/yaml_sections.h"
#include "formats/yaml_value.h"
#include "same_value.h"

namespace {

using namespace quilvane;

using fuzz::same;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yaml::keep_last_sections(text);
  (void)yaml::parse_yaml11(text);
  const auto value = yaml::parse(text);
  if (!value) return 0;
  // The writer resolves each text it writes as a YAML 1.1 reader would, to quote what would read otherwise.
  const std::string written = yaml::write(*value);
  const auto again = yaml::parse(written);
  if (!again || !same(*value, *again)) {
    std::fprintf(stderr, "written back differently\n---\n%s\n---\n", written.c_str());
    std::abort();
  }
  return 0;
}
