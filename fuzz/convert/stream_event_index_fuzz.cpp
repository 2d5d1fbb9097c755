// Any bytes as the data of a stream's event: read by one scan into an index, it must answer every question at
// every depth as the tree read from the same text does, and each format's table must read the event alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_index_view.h"
#include "convert/stream_events.h"

namespace {

using namespace quilvane;

void check(bool holds) {
  if (!holds) std::abort();
}

void same(JsonView tree, JsonIndexView index) {
  check(index.exists() == tree.exists() && index.has_value() == tree.has_value() &&
        index.is_string() == tree.is_string() && index.is_number() == tree.is_number() &&
        index.is_array() == tree.is_array() && index.is_object() == tree.is_object() &&
        index.is_true() == tree.is_true() && index.string() == tree.string() && index.u64() == tree.u64());
  std::size_t at = 0;
  for (const JsonIndexView element : index.items()) same(tree[at++], element);
  check(at == tree.items().size());
  std::size_t members = 0;
  for (const JsonIndexView member : index.members()) {
    same(tree[member.key()], index[member.key()]);
    ++members;
  }
  // A key given twice is one member of the tree.
  check(members >= tree.members().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the event's name, if any.
  constexpr std::string_view kNames[] = {"",      "message_start",      "content_block_delta",       "ping",
                                         "error", "response.completed", "response.output_text.delta"};
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto tree = parse_event_json(text);
  const auto index = IndexedJson::read(text);
  // The index takes what the reader takes, but a lone UTF-16 half, which only the event reader lets by.
  check(!index || tree);
  if (!index || !tree) return 0;
  same(JsonView(*tree), index->root());
  const std::optional<std::string_view> named = name.empty() ? std::nullopt : std::optional(name);
  for (const ApiFormat format : kAllApiFormats) {
    const auto from_tree = read_stream_event(format, named, JsonView(*tree));
    const auto from_index = read_stream_event(format, named, index->root());
    check(from_tree.role == from_index.role && from_tree.end == from_index.end &&
          from_tree.foreign == from_index.foreign);
    // An event known by its name and text to carry only output is one the table reads so.
    if (is_plain_output_event(format, named, text))
      check((from_tree.role == EventRole::Output || from_tree.role == EventRole::Quiet) && !from_tree.end);
  }
  return 0;
}
