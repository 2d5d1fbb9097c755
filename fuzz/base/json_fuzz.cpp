// Any bytes into the JSON reader: it must refuse or read them, never crash, and what it reads must survive
// every written form unchanged.
#include <cstdlib>

#include "base/record.h"

namespace quilvane {
namespace {

enum class Mode { Off, On };
constexpr auto enum_names(Mode) {
  return std::to_array<EnumName<Mode>>({{Mode::Off, "off"}, {Mode::On, "on"}});
}

struct Entry {
  std::string id;
  std::optional<std::int64_t> when;
  std::vector<double> weights;
  Mode mode = Mode::Off;
  std::map<std::string, Json> extra;
  static constexpr auto fields = record("Entry", required("id", &Entry::id), optional("when", &Entry::when),
                                        defaulted("weights", &Entry::weights),
                                        defaulted("mode", &Entry::mode), defaulted("extra", &Entry::extra));
};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace
}  // namespace quilvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const JsonResult<Json> value = parse_json(text);
  const JsonResult<Entry> entry = from_json_text<Entry>(text);
  if (!value) {
    check(!value.error().empty());
    check(!entry);
    return 0;
  }

  const std::string compact = write_json(*value);
  check(parse_json(compact) == value);
  check(write_json(*parse_json(compact)) == compact);
  check(parse_json(write_json_pretty(*value)) == value);
  const std::string canonical = to_canonical_json(*value);
  check(write_json(*parse_json(canonical)) == canonical);
  check(canonical == write_json(sort_json_keys(*value)));

  // Text read as a record reads the same from the parsed value, which cannot see a repeated key.
  const JsonResult<Entry> from_value = from_json<Entry>(*value);
  if (entry) check(from_value && write_json(to_json(*entry)) == write_json(to_json(*from_value)));
  return 0;
}
