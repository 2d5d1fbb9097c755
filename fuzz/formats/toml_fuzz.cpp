// Our TOML reader must accept what toml++ accepts, read the same values, and print every text back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "formats/toml_document.h"
#include "same_value.h"

namespace {

using namespace quilvane;

using fuzz::same;

// The length goes to fprintf with the text, because a string_view need not end in a NUL.
[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n---\n%.*s\n---\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input passes through two gates before any edit is tried: both readers must agree on
  // whether it is TOML at all, and our reading must then print back and compare equal to the
  // reference.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = toml::Document::parse(text);
  // Keys nested deeper than ours reads take toml++ through one call a level: no comparison there.
  if (!ours && ours.error().find("nested too deep") != std::string::npos) return 0;
  auto reference = toml::read_with_toml_plus_plus(text);
  if (ours.has_value() != reference.has_value()) {
    std::fprintf(stderr, "%s\n", ours ? reference.error().c_str() : ours.error().c_str());
    fault(ours ? "accepted by us only" : "accepted by toml++ only", text);
  }
  // Both readers refused the text here, since a split verdict has already aborted, so there is
  // nothing left to compare.
  if (!ours) return 0;
  if (ours->print() != text) fault("printing changed the text", text);
  if (!same(ours->to_json(true), *reference)) {
    std::fprintf(stderr, "ours: %s\ntoml++: %s\n", write_json(ours->to_json(true)).c_str(),
                 write_json(*reference).c_str());
    fault("values differ", text);
  }
  // Every edit that succeeds leaves a document both readers accept.
  auto check = [&](const toml::Document& document, const char* what) {
    // When print_checked refuses, its error goes to stderr and the plain print() supplies the
    // broken text for the report.
    if (auto printed = document.print_checked(); !printed) {
      std::fprintf(stderr, "%s: %s\n", what, printed.error().c_str());
      fault("an edit broke the document", document.print());
    }
  };
  // Read once from the unedited document, whose keys then serve as one-part paths. Each edit below
  // works on its own copy of it, so a failure points to a single edit and not to a chain of them.
  const std::vector<std::string> keys = ours->keys({});
  {
    toml::Document document = *ours;
    if (document.set({"fuzz", "edited"}, Json("x\n\"y"))) check(document, "set");
  }
  if (!keys.empty()) {
    toml::Document document = *ours;
    // The result of remove is not looked at: the document must still print and read well whether
    // or not anything was taken out.
    document.remove({keys.front()});
    check(document, "remove");
    document = *ours;
    if (document.set({keys.back()}, Json(JsonArray{1, "s"}))) check(document, "replace");
    document = *ours;
    // Only a table-like item is offered for renaming, and a refusal by rename_table is no failure.
    if (document.is_table_like({keys.front()}) && document.rename_table({keys.front()}, "renamed")) {
      check(document, "rename");
    }
    // The copy goes into a second, tiny document, so the item has to stand without the text that
    // surrounded it in the input.
    toml::Document target = toml::Document::parse("top = 1").value();
    if (target.copy_item(*ours, {keys.front()}, {"copied", "here"})) check(target, "copy");
    document = *ours;
    // The check runs only when both the new table and the key inside it were accepted.
    if (document.create_table({keys.front(), "made"}, toml::TableStyle::Standard)) {
      if (document.set({keys.front(), "made", "k"}, Json(1))) check(document, "create");
    }
  }
  return 0;
}
