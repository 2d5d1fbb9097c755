// Every JSON5 text the reader accepts prints back unchanged, and a merge to any other value leaves a text
// that reads as that value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "formats/json5_document.h"

namespace {

using namespace quilvane;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n---\n%.*s\n---\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool has_nan(const Json& value) {
  if (value.is_double()) return value.get_double() != value.get_double();
  if (const auto* array = value.if_array()) {
    for (const Json& element : *array)
      if (has_nan(element)) return true;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object)
      if (has_nan(member.value())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = json5::Document::parse(text);
  auto value = json5::parse(text);
  if (document.has_value() != value.has_value()) fault("the two readers disagree", text);
  if (!document) return 0;
  if (document->print() != text) fault("printing changed the text", text);
  if (has_nan(*value)) return 0;  // NaN equals nothing, so a merge cannot be checked

  // Merge into a changed copy of the value: the printed result must read back as that copy.
  Json changed = *value;
  if (auto* object = changed.if_object()) {
    if (!object->empty()) object->erase(object->begin());
    (*object)["added"] = JsonArray{1, "two\n", JsonObject{{"k", nullptr}}};
  } else if (auto* array = changed.if_array()) {
    if (!array->empty()) array->pop_back();
    array->push_back(JsonObject{{"x", 1.5}});
  } else {
    changed = JsonObject{{"was", *value}};
  }
  const std::string_view line_break = json5::detect_line_break(text);
  if (!json5::merge_value(*document->root, *value, changed, "", line_break)) fault("merge failed", text);
  const std::string printed = document->print();
  auto reread = json5::parse(printed);
  if (!reread || !json5::same_value(*reread, changed)) fault("merge result does not read back", printed);

  if (document->root->is_object()) {
    if (!json5::set_root_member(*document, "section", JsonObject{{"a", JsonArray{}}}, line_break)) {
      fault("set_root_member failed", text);
    }
    auto section = json5::parse(document->print());
    if (!section || section->as_object().at("section") != Json(JsonObject{{"a", JsonArray{}}})) {
      fault("section does not read back", document->print());
    }
  }
  return 0;
}
