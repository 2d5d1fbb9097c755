// The edits of a TOML document: each rewrites only the text of the items it names, and is undone whole where
// the document it would leave does not read.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/toml_tree.h"

namespace quilvane::toml {

// Below an array of tables a path means its last element: blocks before that element are not touched.
std::size_t first_block_for(const Resolver& resolver, const KeyPath& path) {
  std::size_t first_block = 0;
  for (std::size_t depth = 1; depth < path.size(); ++depth) {
    const Node* prefix =
        resolver.find(KeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)));
    if (prefix && prefix->kind == ItemKind::ArrayOfTables && !prefix->elements.empty()) {
      first_block = std::max(first_block, static_cast<std::size_t>(prefix->elements.back()->block));
    }
  }
  return first_block;
}

bool starts_with_path(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

namespace {

// Where a new line goes in a block: before the blank lines that end it.
void insert_entry(DocumentData& data, Block& block, Entry entry) {
  std::string& tail = block.tail;
  std::size_t keep = tail.size();
  while (keep > 0 && tail[keep - 1] == '\n') {
    const std::size_t previous = keep >= 2 ? tail.rfind('\n', keep - 2) : std::string::npos;
    const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
    if (!is_blank(std::string_view(tail).substr(begin, keep - begin))) break;
    keep = begin;
  }
  const std::string after = tail.substr(keep);
  tail.resize(keep);
  // Whatever precedes the new line must end with a line break.
  std::string* last = nullptr;
  if (!tail.empty()) {
    last = &tail;
  } else if (!block.entries.empty()) {
    last = &block.entries.back().trailer;
  } else if (!block.root) {
    last = &block.trailer;
  }
  if (last && !last->ends_with('\n')) *last += data.newline;
  block.entries.push_back(std::move(entry));
  // Entries after the tail would print in the wrong order: fold the tail into the new entry's leading text.
  Entry& added = block.entries.back();
  added.leading = tail + added.leading;
  tail = after;
}

Entry new_entry(const KeyPath& key, std::unique_ptr<Value> value, const std::string& newline) {
  return Entry{"", make_key(key), " = ", std::move(value), newline};
}

// The end of the document must be a line break before a block is added after it.
void end_with_newline(DocumentData& data) {
  std::string text;
  data.blocks.back().print(text);
  if (text.empty()) return;
  if (!text.ends_with('\n')) {
    Block& block = data.blocks.back();
    if (!block.tail.empty()) {
      block.tail += data.newline;
    } else if (!block.entries.empty()) {
      block.entries.back().trailer += data.newline;
    } else if (!block.root) {
      block.trailer += data.newline;
    }
  }
}

bool document_empty(const DocumentData& data) {
  std::string text;
  for (const Block& block : data.blocks) block.print(text);
  return is_blank(text);
}

bool document_ends_with_blank_line(const DocumentData& data) {
  std::string text;
  for (const Block& block : data.blocks) block.print(text);
  return text.ends_with("\n\n") || text.ends_with("\n\r\n");
}

// Inserts a header block for `path` before block `before` (or at the end when it is the block count).
int insert_block(DocumentData& data, const KeyPath& path, bool array, std::size_t before) {
  Block block;
  block.array = array;
  block.open = array ? "[[" : "[";
  block.key = make_key(path);
  block.close = array ? "]]" : "]";
  block.trailer = data.newline;
  if (before >= data.blocks.size()) {
    end_with_newline(data);
    if (!document_empty(data) && !document_ends_with_blank_line(data)) block.leading = data.newline;
    data.blocks.push_back(std::move(block));
    return static_cast<int>(data.blocks.size() - 1);
  }
  block.tail = data.newline;
  data.blocks.insert(data.blocks.begin() + static_cast<std::ptrdiff_t>(before), std::move(block));
  return static_cast<int>(before);
}

// Just after the last block whose header lies under `path`, or at the end.
std::size_t after_subtree(const DocumentData& data, const KeyPath& path) {
  std::size_t position = data.blocks.size();
  if (path.empty()) return position;
  for (std::size_t b = 1; b < data.blocks.size(); ++b) {
    if (starts_with_path(data.blocks[b].key.names(), path)) position = b + 1;
  }
  return position;
}

void erase_pending(DocumentData& data, const KeyPath& path) {
  std::erase_if(data.pending_implicit,
                [&](const KeyPath& pending) { return starts_with_path(pending, path); });
}

}  // namespace

void remove_item(std::vector<Item>& items, std::string& tail, std::size_t index) {
  Item removed = std::move(items[index]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  if (items.empty()) {
    tail = removed.leading + tail;
  } else if (index == items.size()) {
    // It was the last: the one before takes over its comma (or lack of one) and the blanks before the brace.
    Item& previous = items[index - 1];
    previous.comma = removed.comma;
    if (!removed.comma) previous.trailing += removed.trailing;
  } else if (index == 0) {
    items[0].leading = removed.leading;
  }
}

std::string strip_indentation(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

namespace {

// Where the item at `path` is a value, or an inline table on a line of its own, only its text changes. False
// where it is not there or is another kind of item.
bool replace_value_text(DocumentData& data, const Resolver& resolver, const KeyPath& path,
                        std::unique_ptr<Value>& value) {
  Node* node = resolver.find(path);
  if (!node) return false;
  if (node->kind != ItemKind::Table && node->kind != ItemKind::ArrayOfTables &&
      node->key_depth == (node->owner ? node->owner->items[node->member].key.segments.size()
                                      : data.blocks[node->block].entries[node->entry].key.segments.size())) {
    if (node->owner) {
      node->owner->items[node->member].value = std::move(value);
    } else {
      data.blocks[node->block].entries[node->entry].value = std::move(value);
    }
    return true;
  }
  if (node->style == TableStyle::Inline) {
    Entry& entry = data.blocks[node->block].entries[node->entry];
    if (!node->owner && node->key_depth == entry.key.segments.size()) {
      entry.value = std::move(value);
      return true;
    }
  }
  return false;
}

// The deepest table on the way to `path`, which decides where a new key goes, and how many keys reach it.
Result<std::pair<Node*, std::size_t>, std::string> deepest_table(const Resolver& resolver,
                                                                 const KeyPath& path) {
  for (std::size_t depth = path.size() - 1;; --depth) {
    const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    Node* node = resolver.find(prefix);
    if (!node) continue;
    if (node->kind == ItemKind::ArrayOfTables)
      node = node->elements.empty() ? nullptr : node->elements.back();
    if (!node || node->kind != ItemKind::Table)
      return fail(fmt::format("'{}' is not a table", prefix.back()));
    return std::pair{node, depth};
  }
}

// A new key, `rest` below `table`, written where that table's keys are.
void add_below(DocumentData& data, Node* table, KeyPath rest, std::unique_ptr<Value> value) {
  switch (table->style) {
    case TableStyle::Root:
    case TableStyle::Standard:
    case TableStyle::ArrayElement: {
      const int block = table->style == TableStyle::Root ? 0 : table->block;
      insert_entry(data, data.blocks[block], new_entry(rest, std::move(value), data.newline));
      break;
    }
    case TableStyle::Dotted: {
      if (table->owner) {
        KeyPath key = table->owner->items[table->member].key.names();
        key.resize(table->key_depth);
        key.insert(key.end(), rest.begin(), rest.end());
        rest = key;
        // Falls through to the inline table holding the dotted key.
        Value& owner = *table->owner;
        if (!owner.items.empty()) owner.items.back().comma = true;
        owner.items.push_back(Item{" ", make_key(rest), " = ", std::move(value), "", false});
        break;
      }
      KeyPath key = data.blocks[table->block].entries[table->entry].key.names();
      key.resize(table->key_depth);
      key.insert(key.end(), rest.begin(), rest.end());
      insert_entry(data, data.blocks[table->block], new_entry(key, std::move(value), data.newline));
      break;
    }
    case TableStyle::Inline: {
      Value& owner = const_cast<Value&>(*table->value);
      if (!owner.items.empty()) {
        owner.items.back().comma = true;
        owner.items.push_back(
            Item{" ", make_key(rest), " = ", std::move(value), owner.items.back().trailing, false});
        owner.items[owner.items.size() - 2].trailing.clear();
      } else {
        owner.items.push_back(Item{" ", make_key(rest), " = ", std::move(value), " ", false});
        owner.tail.clear();
      }
      break;
    }
    case TableStyle::Implicit: {
      // The table gets a header line of its own, just above its first sub-table.
      const KeyPath table_path = table->path();
      std::size_t before = data.blocks.size();
      for (std::size_t b = 1; b < data.blocks.size(); ++b) {
        if (starts_with_path(data.blocks[b].key.names(), table_path)) {
          before = b;
          break;
        }
      }
      erase_pending(data, table_path);
      const int block = insert_block(data, table_path, false, before);
      insert_entry(data, data.blocks[block], new_entry(rest, std::move(value), data.newline));
      break;
    }
  }
}

}  // namespace

Result<void, std::string> Document::set(const KeyPath& path, const Json& json) {
  owned();
  const Edit edit(data_);
  if (path.empty()) return fail(std::string("an empty key path"));
  auto value = TRY(make_value(json));
  DocumentData before = data_->clone();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    *data_ = std::move(before);
    return fail(std::move(message));
  };
  {
    const Resolver resolver = resolve(*data_);
    if (replace_value_text(*data_, resolver, path, value)) return {};
    if (resolver.find(path)) remove(path);
  }
  const Resolver resolver = resolve(*data_);
  auto found = deepest_table(resolver, path);
  if (!found) return undo(found.error());
  const auto [table, depth] = *found;
  add_below(*data_, table, KeyPath(path.begin() + static_cast<std::ptrdiff_t>(depth), path.end()),
            std::move(value));
  if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
  return {};
}

Result<void, std::string> Document::create_table(const KeyPath& path, TableStyle style) {
  owned();
  const Edit edit(data_);
  if (path.empty()) return fail(std::string("an empty key path"));
  {
    Resolver resolver = resolve(*data_);
    if (Node* node = resolver.find(path)) {
      if (node->kind == ItemKind::Table) return {};
      return fail(fmt::format("'{}' is already a value", path.back()));
    }
    // The nearest existing table on the way.
    for (std::size_t depth = path.size() - 1;; --depth) {
      const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
      Node* node = resolver.find(prefix);
      if (!node) continue;
      if (node->kind == ItemKind::ArrayOfTables) node = node->elements.back();
      if (node->kind != ItemKind::Table) return fail(fmt::format("'{}' is not a table", prefix.back()));
      if (node->style == TableStyle::Inline || (node->style == TableStyle::Dotted && node->owner)) {
        style = TableStyle::Inline;
      }
      break;
    }
  }
  switch (style) {
    case TableStyle::Implicit: data_->pending_implicit.push_back(path); return {};
    case TableStyle::Inline:
    case TableStyle::Dotted: return set(path, JsonObject());
    case TableStyle::ArrayElement: {
      DocumentData before = data_->clone();
      insert_block(*data_, path, true, after_subtree(*data_, path));
      if (auto checked = Resolver::run(*data_); !checked) {
        *data_ = std::move(before);
        return fail(checked.error());
      }
      return {};
    }
    case TableStyle::Root:
    case TableStyle::Standard: {
      DocumentData before = data_->clone();
      const KeyPath parent(path.begin(), path.end() - 1);
      erase_pending(*data_, path);
      insert_block(*data_, path, false, after_subtree(*data_, parent));
      if (auto checked = Resolver::run(*data_); !checked) {
        *data_ = std::move(before);
        return fail(checked.error());
      }
      return {};
    }
  }
  return {};
}

Result<void, std::string> Document::rename_table(const KeyPath& path, std::string_view new_key) {
  owned();
  const Edit edit(data_);
  if (path.empty()) return fail(std::string("an empty key path"));
  KeyPath to(path.begin(), path.end() - 1);
  to.emplace_back(new_key);
  return move_table(path, to);
}

namespace {

// Rewrites the key segments that name `from` so that they name `to`; the two share all but the last key.
void rename_in_key(Key& key, const KeyPath& base, const KeyPath& from, const std::string& new_name) {
  if (base.size() >= from.size()) return;
  const KeyPath names = key.names();
  KeyPath full = base;
  full.insert(full.end(), names.begin(), names.end());
  if (!starts_with_path(full, from)) return;
  Segment& segment = key.segments[from.size() - 1 - base.size()];
  segment = Segment{format_key(new_name), new_name};
}

void rename_in_value(Value& value, const KeyPath& base, const KeyPath& from, const std::string& new_name) {
  if (value.kind != ItemKind::Table) return;
  for (Item& item : value.items) {
    rename_in_key(item.key, base, from, new_name);
    KeyPath inner = base;
    const KeyPath names = item.key.names();
    inner.insert(inner.end(), names.begin(), names.end());
    rename_in_value(*item.value, inner, from, new_name);
  }
}

}  // namespace

Result<void, std::string> Document::move_table(const KeyPath& from, const KeyPath& to) {
  owned();
  const Edit edit(data_);
  if (from.empty() || to.empty()) return fail(std::string("an empty key path"));
  if (from == to) return {};
  if (starts_with_path(to, from)) return fail(std::string("a table cannot move into itself"));
  DocumentData before = data_->clone();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    *data_ = std::move(before);
    return fail(std::move(message));
  };
  {
    Resolver resolver = resolve(*data_);
    Node* node = resolver.find(from);
    if (!node || (node->kind != ItemKind::Table && node->kind != ItemKind::ArrayOfTables)) {
      return fail(fmt::format("no table '{}'", from.back()));
    }
    if (resolver.find(to)) return fail(fmt::format("'{}' already exists", to.back()));
  }
  const bool same_parent = from.size() == to.size() && std::equal(from.begin(), from.end() - 1, to.begin());
  if (same_parent) {
    const std::size_t first_block = first_block_for(resolve(*data_), from);
    for (std::size_t b = first_block; b < data_->blocks.size(); ++b) {
      Block& block = data_->blocks[b];
      const KeyPath table_path = block.root ? KeyPath{} : block.key.names();
      if (!block.root && starts_with_path(table_path, from)) {
        block.key.segments[from.size() - 1] = Segment{format_key(to.back()), to.back()};
      } else if (!block.root) {
        rename_in_key(block.key, {}, from, to.back());
      }
      for (Entry& entry : block.entries) {
        rename_in_key(entry.key, table_path, from, to.back());
        KeyPath inner = table_path;
        const KeyPath names = entry.key.names();
        inner.insert(inner.end(), names.begin(), names.end());
        rename_in_value(*entry.value, inner, from, to.back());
      }
    }
    for (KeyPath& pending : data_->pending_implicit) {
      if (starts_with_path(pending, from)) pending[from.size() - 1] = to.back();
    }
  } else {
    // Elsewhere: a copy through the document's own text, then the old one goes.
    const Document source = *this;
    if (auto copied = copy_item(source, from, to); !copied) return undo(copied.error());
    remove(from);
  }
  if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
  return {};
}

namespace {

// A header block of a copied table, its key moved from below `from` to below `to`, ending with a line break;
// `gap` sets a blank line above it.
Block moved_block(const Block& block, const KeyPath& from, const KeyPath& to, const std::string& newline,
                  bool gap) {
  Block copy = block.clone();
  KeyPath names = copy.key.names();
  KeyPath renamed = to;
  renamed.insert(renamed.end(), names.begin() + static_cast<std::ptrdiff_t>(from.size()), names.end());
  const Key old_key = copy.key;
  copy.key = make_key(renamed);
  // Keep how the keys below the moved part were written.
  for (std::size_t i = from.size(); i < names.size(); ++i) {
    copy.key.segments[to.size() + i - from.size()] = old_key.segments[i];
  }
  if (gap && !copy.leading.starts_with('\n') && !copy.leading.starts_with("\r\n"))
    copy.leading = newline + copy.leading;
  std::string text;
  copy.print(text);
  if (!text.ends_with('\n')) {
    if (!copy.tail.empty()) {
      copy.tail += newline;
    } else if (!copy.entries.empty()) {
      copy.entries.back().trailer += newline;
    } else {
      copy.trailer += newline;
    }
  }
  return copy;
}

}  // namespace

Result<void, std::string> Document::copy_item(const Document& source, const KeyPath& from,
                                              const KeyPath& to) {
  owned();
  const Edit edit(data_);
  if (from.empty() || to.empty()) return fail(std::string("an empty key path"));
  Resolver source_resolver = resolve(*source.data_);
  const Node* node = source_resolver.find(from);
  if (!node) return fail(fmt::format("no item '{}'", from.back()));
  // A header table is copied as its blocks; only their header keys change.
  const bool headed = (node->kind == ItemKind::ArrayOfTables && node->block >= 0) ||
                      (node->kind == ItemKind::Table &&
                       (node->style == TableStyle::Standard || node->style == TableStyle::Implicit));
  bool keys_outside_headers = false;
  if (headed) {
    for (const Node* child : node->children) {
      if (child->block >= 0 && !starts_with_path(source.data_->blocks[child->block].key.names(), from) &&
          child->block != 0) {
        keys_outside_headers = true;
      }
    }
  }
  DocumentData before = data_->clone();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    *data_ = std::move(before);
    return fail(std::move(message));
  };
  if (node->value) {
    // A value or an inline table keeps its own text under the new key; a value already there keeps its
    // place and the comments around it.
    {
      Resolver existing = resolve(*data_);
      const Node* there = existing.find(to);
      if (!there || !there->value) remove(to);
    }
    TRY(set(to, node_json(node, false)));
    Resolver resolver = resolve(*data_);
    Node* target = resolver.find(to);
    if (target && target->value) {
      if (target->owner) {
        target->owner->items[target->member].value = node->value->clone();
      } else {
        data_->blocks[target->block].entries[target->entry].value = node->value->clone();
      }
    }
    if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
    return {};
  }
  if (!headed || keys_outside_headers) return set(to, node_json(node, false));
  remove(to);
  const KeyPath parent(to.begin(), to.end() - 1);
  std::size_t position = after_subtree(*data_, parent);
  end_with_newline(*data_);
  bool first = true;
  for (const Block& block : source.data_->blocks) {
    if (block.root || !starts_with_path(block.key.names(), from)) continue;
    const bool gap = first && position >= data_->blocks.size() && !document_empty(*data_) &&
                     !document_ends_with_blank_line(*data_);
    Block copy = moved_block(block, from, to, data_->newline, gap);
    first = false;
    data_->blocks.insert(data_->blocks.begin() + static_cast<std::ptrdiff_t>(position), std::move(copy));
    ++position;
  }
  if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
  return {};
}

}  // namespace quilvane::toml
