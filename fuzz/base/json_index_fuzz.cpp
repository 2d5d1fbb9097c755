// Any bytes into the JSON index: it must index exactly what the JSON reader reads, never crash, and write
// what it indexed as the writer writes the reader's tree.
#include <cstdlib>
#include <string>

#include "base/canonical_json.h"
#include "base/json_index.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JsonResult<Json> tree = parse_json(text);
  const JsonResult<JsonIndex> index = index_json(text);
  check(index.has_value() == tree.has_value());
  if (tree) {
    std::string from_tree;
    append_public_canonical_json(from_tree, *tree);
    std::string from_index;
    append_public_canonical_json(from_index, *index);
    check(from_index == from_tree);
    // Every member the index finds holds the value the tree holds for its key.
    if (const JsonObject* object = tree->if_object()) {
      for (const JsonMember& member : *object) {
        const std::uint32_t found = index->find(JsonIndex::kRoot, member.key());
        check(found != JsonIndex::kNone &&
              to_canonical_json(index->value(found)) == to_canonical_json(member.value()));
      }
    }
  }
  return 0;
}
