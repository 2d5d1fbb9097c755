// Taking items out of a TOML document: the lines and members under the paths go in one pass, their
// neighbours and the comments above them stay.
#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "formats/toml_tree.h"

namespace quilvane::toml {

namespace {

bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

/// Whether the last line of `text` holds nothing but white space.
bool ends_with_blank_line(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  return is_blank_text(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace

namespace {

// The paths of one removal, by key, each with the first block it reaches into (below an array of tables,
// the blocks of its last element): one walk down it from a key finds whether a path holds the key.
struct RemovedPaths {
  std::unordered_map<std::string, RemovedPaths> children;
  std::optional<std::size_t> first_block;  // a path ends here

  void add(const KeyPath& path, std::size_t block) {
    RemovedPaths* node = this;
    for (const std::string& key : path) node = &node->children[key];
    node->first_block = std::min(node->first_block.value_or(block), block);
  }
  // Whether a path is `names`, or above them, in block `block`; `rest` is left at the node `names` reach,
  // or none when they leave every path.
  bool holds(const KeyPath& names, std::size_t block, const RemovedPaths*& rest) const {
    rest = this;
    for (const std::string& name : names) {
      const auto found = rest->children.find(name);
      if (found == rest->children.end()) {
        rest = nullptr;
        return false;
      }
      rest = &found->second;
      if (rest->first_block && *rest->first_block <= block) return true;
    }
    return false;
  }
};

// Takes the members of an inline table that the paths hold out of it, at any depth.
void remove_inline_members(Value& owner, const RemovedPaths& at, std::size_t block) {
  for (std::size_t m = 0; m < owner.items.size();) {
    const RemovedPaths* rest = nullptr;
    if (at.holds(owner.items[m].key.names(), block, rest)) {
      remove_item(owner.items, owner.tail, m);
      continue;
    }
    if (rest && owner.items[m].value->kind == ItemKind::Table)
      remove_inline_members(*owner.items[m].value, *rest, block);
    ++m;
  }
}

}  // namespace

bool Document::remove(const KeyPath& path) { return remove_all({path}) > 0; }

std::size_t Document::remove_all(const std::vector<KeyPath>& paths) {
  // Where none is there, the document stays as it is, shared where it was.
  const Resolver& present = resolved(*data_);
  if (std::ranges::none_of(paths, [&](const KeyPath& path) { return !path.empty() && present.find(path); }))
    return 0;
  // Lines taken out of a document that shares its values cost no copy of the values that stay: only an
  // inline table, whose members may go, becomes the document's own.
  if (data_.use_count() > 1) data_ = std::make_shared<DocumentData>(data_->share());
  for (Block& block : data_->blocks) {
    for (Entry& entry : block.entries) {
      if (entry.value.use_count() > 1 && entry.value->kind == ItemKind::Table)
        entry.value = entry.value->clone();
    }
  }
  const Edit edit(data_);
  Resolver resolver = resolve(*data_);
  RemovedPaths removed;
  std::size_t found = 0;
  for (const KeyPath& path : paths) {
    if (path.empty() || !resolver.find(path)) continue;
    removed.add(path, first_block_for(resolver, path));
    ++found;
  }
  if (found == 0) return 0;
  const RemovedPaths* rest = nullptr;
  std::erase_if(data_->pending_implicit, [&](const KeyPath& pending) {
    return removed.holds(pending, std::numeric_limits<std::size_t>::max(), rest);
  });
  // Key-value lines and inline members under the paths, wherever they are.
  for (std::size_t b = 0; b < data_->blocks.size(); ++b) {
    Block& block = data_->blocks[b];
    const KeyPath table_path = block.root ? KeyPath{} : block.key.names();
    const RemovedPaths* table = &removed;
    const bool table_held = removed.holds(table_path, b, table);
    // A table that leaves every path holds no line that one reaches.
    if (!table_held && !table) continue;
    std::vector<Entry> kept;
    std::string leading;  // the lines above the lines taken out, for the next one that stays
    for (Entry& entry : block.entries) {
      if (table_held || table->holds(entry.key.names(), b, rest)) {
        leading = strip_indentation(leading + std::move(entry.leading));
        continue;
      }
      // Inside an inline table.
      if (rest && entry.value->kind == ItemKind::Table) remove_inline_members(*entry.value, *rest, b);
      entry.leading = std::move(leading) + entry.leading;
      leading.clear();
      kept.push_back(std::move(entry));
    }
    block.entries = std::move(kept);
    block.tail = leading + block.tail;
  }
  // Header blocks under the paths go first; what is left is keys in other blocks.
  std::vector<Block> kept;
  for (std::size_t b = 0; b < data_->blocks.size(); ++b) {
    Block& block = data_->blocks[b];
    if (!block.root && removed.holds(block.key.names(), b, rest)) {
      // Lines that are not the header's own move to the block before, so only the table goes; blank lines
      // only where that block does not already end with one, so that removals leave no growing gap.
      if (!block.tail.empty() && !kept.empty() &&
          !(is_blank_text(block.tail) && ends_with_blank_line(kept.back().tail))) {
        kept.back().tail += block.tail;
      }
      continue;
    }
    kept.push_back(std::move(block));
  }
  data_->blocks = std::move(kept);
  return found;
}

}  // namespace quilvane::toml
