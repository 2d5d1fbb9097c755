// What a TOML document keeps, and how its keys are resolved, for the files that read, query and edit it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/toml_document.h"

namespace quilvane::toml {

// The document is kept as written: blocks (the root, then one per header line), each a list of key-value
// lines, each value a tree of tokens with the text between them. Nothing is normalised, so printing is
// concatenation. What the keys mean (which table a dotted key or a header opens) is worked out afresh by
// `Resolver` whenever an operation needs it.

struct Value;

struct Segment {
  std::string raw;   // as written: bare, or quoted with its escapes
  std::string name;  // decoded
};

struct Key {
  std::vector<Segment> segments;
  std::vector<std::string> dots;  // the text between two segments, dot and blanks

  std::string print() const {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) out += dots[i - 1];
      out += segments[i].raw;
    }
    return out;
  }
  KeyPath names() const {
    KeyPath out;
    for (const Segment& segment : segments) out.push_back(segment.name);
    return out;
  }
};

enum class DatetimeKind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// An inline-table member.
struct Item {
  std::string leading;  // before the key
  Key key;
  std::string eq;  // the blanks and '=' between key and value
  std::unique_ptr<Value> value;
  std::string trailing;  // after the value, up to the comma or the closing brace
  bool comma = false;
};

// A value as written. No edit reaches into an array, so an array is its text alone, checked when it is read
// and read into a value whenever one is asked for: reading a long one makes nothing for its elements.
struct Value {
  ItemKind kind = ItemKind::String;
  bool inline_table = false;  // kind Table
  std::string raw;            // scalars and arrays
  // Strings, numbers and booleans; dates and times hold their canonical text. Null for arrays.
  Json scalar;
  std::vector<Item> items;  // inline tables
  std::string tail;         // after the last comma (or the opening brace) up to the closing one

  // `spanning`, where given, gets the values whose text spans lines inside a string.
  void print(std::string& out, std::vector<TextSpan>* spanning = nullptr) const {
    if (kind != ItemKind::Table) {
      if (spanning && raw.find('\n') != std::string::npos &&
          (raw.find("\"\"\"") != std::string::npos || raw.find("'''") != std::string::npos)) {
        spanning->push_back(TextSpan{out.size(), out.size() + raw.size()});
      }
      out += raw;
      return;
    }
    out += '{';
    for (const Item& item : items) {
      out += item.leading;
      out += item.key.print();
      out += item.eq;
      item.value->print(out, spanning);
      out += item.trailing;
      if (item.comma) out += ',';
    }
    out += tail;
    out += '}';
  }

  std::unique_ptr<Value> clone() const {
    auto copy = std::make_unique<Value>();
    copy->kind = kind;
    copy->inline_table = inline_table;
    copy->raw = raw;
    copy->scalar = scalar;
    copy->tail = tail;
    copy->items.reserve(items.size());
    for (const Item& item : items) {
      copy->items.push_back(
          Item{item.leading, item.key, item.eq, item.value->clone(), item.trailing, item.comma});
    }
    return copy;
  }
};

struct Entry {
  std::string leading;  // blank and comment lines above, and the indentation
  Key key;
  std::string eq;
  // Shared with another document's line only while neither changes it (see `Document::owned`).
  std::shared_ptr<Value> value;
  std::string trailer;  // blanks, comment and line break after the value
};

struct Block {
  bool root = false;
  bool array = false;   // `[[...]]`
  std::string leading;  // comment lines right above the header, and its indentation
  std::string open;     // "[" or "[[" and the blanks after it
  Key key;
  std::string close;    // blanks, then "]" or "]]"
  std::string trailer;  // after the header up to and with the line break
  std::vector<Entry> entries;
  std::string tail;  // lines after the last entry that are not the next header's

  void print(std::string& out, std::vector<TextSpan>* spanning = nullptr) const {
    if (!root) {
      out += leading;
      out += open;
      out += key.print();
      out += close;
      out += trailer;
    }
    for (const Entry& entry : entries) {
      out += entry.leading;
      out += entry.key.print();
      out += entry.eq;
      entry.value->print(out, spanning);
      out += entry.trailer;
    }
    out += tail;
  }

  Block clone() const {
    Block copy{root, array, leading, open, key, close, trailer, {}, tail};
    copy.entries.reserve(entries.size());
    for (const Entry& entry : entries) {
      copy.entries.push_back(Entry{entry.leading, entry.key, entry.eq, entry.value->clone(), entry.trailer});
    }
    return copy;
  }
};

class Resolver;

struct DocumentData {
  std::vector<Block> blocks;
  std::vector<KeyPath> pending_implicit;  // implicit tables made by `create_table` with nothing below yet
  std::string newline = "\n";
  // The meaning of `blocks` as the queries see it: made once after a read, dropped by every edit. A clone
  // starts without one, as its nodes would point into the other's blocks.
  std::shared_ptr<const Resolver> resolved;

  /// A copy whose lines hold the same values as these.
  DocumentData share() const {
    DocumentData copy{blocks, pending_implicit, newline, nullptr};
    return copy;
  }

  DocumentData clone() const {
    DocumentData copy;
    for (const Block& block : blocks) copy.blocks.push_back(block.clone());
    copy.pending_implicit = pending_implicit;
    copy.newline = newline;
    return copy;
  }
};

// How deep a key may reach, its table's path and inline tables included: as deep as a value may nest, so that
// reading a document, and every walk over it, stays shallow.
constexpr std::size_t kMaxKeyDepth = 100;

inline bool is_bare_key_char(char c) { return is_ascii_alphanumeric(c) || c == '_' || c == '-'; }

// ---------------------------------------------------------------------------------------------------------
// Reading

/// A whole file; the error is the reader's message with line and column.
Result<DocumentData, std::string> read_document(std::string_view text);
/// A value on its own, such as one generated for an edit.
Result<std::unique_ptr<Value>, std::string> read_value(std::string_view text);
/// The value of an array read before, made in `storage`; its dates and times canonical or as written.
Result<Json, std::string> read_array(std::string_view text, bool canonical_datetimes,
                                     boost::json::storage_ptr storage);

/// What a number, date or time is written with.
bool is_number_char(char c);
/// A number, date or time, as the reader found its token; the error says what is wrong with it.
Result<void, std::string> read_number_token(std::string_view token, ItemKind& kind, Json& scalar);

// ---------------------------------------------------------------------------------------------------------
// Meaning of the keys

struct Node {
  ItemKind kind = ItemKind::Table;
  TableStyle style = TableStyle::Root;
  // Where it sits: its table's node and its key there (an array's element shares the array's). A node keeps
  // no path of its own, so that a key of many parts costs its length and not its square.
  const Node* parent = nullptr;
  std::string key;
  std::size_t depth = 0;                              // the length of its path
  std::vector<Node*> children;                        // tables, in file order (each knows its key)
  std::unordered_map<std::string_view, Node*> index;  // the same, by key (into the nodes' own keys)
  std::vector<Node*> elements;                        // arrays of tables
  int block = -1;             // Standard and ArrayElement: the header's block; Dotted: the block of its keys
  Value* owner = nullptr;     // a member of an inline table: that table's value
  int entry = -1;             // a key-value line of `block` that made this node
  int member = -1;            // a member of `owner` that made this node
  std::size_t key_depth = 0;  // how many segments of that key lead here
  const Value* value = nullptr;  // values and inline tables

  Node* child(std::string_view name) const {
    const auto found = index.find(name);
    return found == index.end() ? nullptr : found->second;
  }
  KeyPath path() const {
    std::size_t depth = 0;
    for (const Node* node = this; node->parent; node = node->parent) ++depth;
    KeyPath out(depth);
    for (const Node* node = this; node->parent; node = node->parent) out[--depth] = node->key;
    return out;
  }
};

class Resolver {
 public:
  Node* root = nullptr;

  static Result<Resolver, std::string> run(DocumentData& data) {
    Resolver resolver;
    resolver.root = resolver.make(TableStyle::Root, nullptr, {});
    for (std::size_t b = 0; b < data.blocks.size(); ++b) {
      TRY(resolver.add_block(data.blocks[b], static_cast<int>(b)));
    }
    for (const KeyPath& path : data.pending_implicit) resolver.ensure_implicit(path);
    return resolver;
  }

  Node* find(const KeyPath& path) const {
    Node* node = root;
    for (const std::string& key : path) {
      if (node->kind == ItemKind::ArrayOfTables) {
        if (node->elements.empty()) return nullptr;
        node = node->elements.back();
      }
      if (node->kind != ItemKind::Table) return nullptr;
      node = node->child(key);
      if (!node) return nullptr;
    }
    return node;
  }

 private:
  std::deque<Node> nodes_;

  Node* make(TableStyle style, const Node* parent, std::string_view key) {
    Node& node = nodes_.emplace_back();
    node.style = style;
    node.parent = parent;
    node.key = key;
    node.depth = parent ? parent->depth + 1 : 0;
    return &node;
  }

  // A new node below `parent`, of the key given.
  Node* add_child(Node* parent, TableStyle style, const std::string& key) {
    Node* node = make(style, parent, key);
    parent->children.push_back(node);
    parent->index.emplace(node->key, node);
    return node;
  }

  Result<void, std::string> add_block(Block& block, int index) {
    Node* table = root;
    if (!block.root) table = TRY(open_header(block, index));
    for (std::size_t e = 0; e < block.entries.size(); ++e) {
      Entry& entry = block.entries[e];
      Node* node = TRY(add_key(table, entry.key, *entry.value, index, nullptr, static_cast<int>(e), -1));
      (void)node;
    }
    return {};
  }

  Result<Node*, std::string> open_header(const Block& block, int index) {
    Node* node = root;
    const KeyPath names = block.key.names();
    if (names.size() > kMaxKeyDepth) return fail(std::string("nested too deep"));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      Node* next = node->child(names[i]);
      if (!next) {
        next = add_child(node, TableStyle::Implicit, names[i]);
      } else if (next->kind == ItemKind::ArrayOfTables) {
        next = next->elements.back();
      } else if (next->kind != ItemKind::Table || next->style == TableStyle::Inline) {
        return fail(fmt::format("'{}' is not a table that can be extended", names[i]));
      }
      node = next;
    }
    const std::string& last = names.back();
    Node* existing = node->child(last);
    if (block.array) {
      if (!existing) {
        existing = add_child(node, TableStyle::Root, last);
        existing->kind = ItemKind::ArrayOfTables;
      } else if (existing->kind != ItemKind::ArrayOfTables || existing->block < 0) {
        return fail(fmt::format("'{}' is already defined and is not an array of tables", last));
      }
      existing->block = index;  // marks an array made by headers, which more headers may extend
      Node* element = make(TableStyle::ArrayElement, existing->parent, existing->key);
      element->block = index;
      existing->elements.push_back(element);
      return element;
    }
    if (existing) {
      if (existing->kind != ItemKind::Table || existing->style != TableStyle::Implicit) {
        return fail(fmt::format("table '{}' is defined twice", last));
      }
      existing->style = TableStyle::Standard;
      existing->block = index;
      return existing;
    }
    Node* table = add_child(node, TableStyle::Standard, last);
    table->block = index;
    return table;
  }

  // A key-value line (or inline member) under `table`.
  Result<Node*, std::string> add_key(Node* table, const Key& key, Value& value, int block, Value* owner,
                                     int entry, int member) {
    Node* node = table;
    const KeyPath names = key.names();
    if (table->depth + names.size() > kMaxKeyDepth) return fail(std::string("nested too deep"));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      Node* next = node->child(names[i]);
      if (!next) {
        next = add_child(node, TableStyle::Dotted, names[i]);
        next->block = block;
        next->owner = owner;
        next->entry = entry;
        next->member = member;
        next->key_depth = i + 1;
      } else if (next->kind != ItemKind::Table || next->style != TableStyle::Dotted) {
        return fail(fmt::format("dotted key '{}' reaches into a table defined elsewhere", names[i]));
      }
      node = next;
    }
    if (node->child(names.back())) return fail(fmt::format("key '{}' is defined twice", names.back()));
    Node* leaf = add_child(node, TableStyle::Root, names.back());
    leaf->kind = value.kind;
    leaf->value = &value;
    leaf->block = block;
    leaf->owner = owner;
    leaf->entry = entry;
    leaf->member = member;
    leaf->key_depth = names.size();
    if (value.kind == ItemKind::Table) {
      leaf->style = TableStyle::Inline;
      for (std::size_t m = 0; m < value.items.size(); ++m) {
        Item& item = value.items[m];
        TRY(add_key(leaf, item.key, *item.value, block, &value, -1, static_cast<int>(m)));
      }
    }
    return leaf;
  }

  void ensure_implicit(const KeyPath& path) {
    Node* node = root;
    for (const std::string& key : path) {
      Node* next = node->child(key);
      if (!next) next = add_child(node, TableStyle::Implicit, key);
      if (next->kind == ItemKind::ArrayOfTables && !next->elements.empty()) next = next->elements.back();
      if (next->kind != ItemKind::Table) return;
      node = next;
    }
  }
};

/// A resolver over a document that was valid when read; edits keep it so, or are refused before they land.
Resolver resolve(DocumentData& data);
/// The resolver the queries share, made when the first one asks.
const Resolver& resolved(DocumentData& data);

/// Held by every edit: the shared resolver goes before the blocks change, and again after.
/// The document's data may be replaced meanwhile, by an edit within the edit that finds it shared.
class Edit {
 public:
  explicit Edit(const std::shared_ptr<DocumentData>& data) : data_(data) { data_->resolved.reset(); }
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  ~Edit() { data_->resolved.reset(); }

 private:
  const std::shared_ptr<DocumentData>& data_;
};

// ---------------------------------------------------------------------------------------------------------
// Values

/// A copy in `storage`: what the document made lives in its own memory, which nothing outside it may hold.
Json value_json(const Value& value, bool tagged, const boost::json::storage_ptr& storage);
Json node_json(const Node* node, bool tagged, const boost::json::storage_ptr& storage = {});
/// The text a value is written as, read back into a value of the document.
Result<std::unique_ptr<Value>, std::string> make_value(const Json& value);
Key make_key(const KeyPath& names);

// ---------------------------------------------------------------------------------------------------------
// Where lines and blocks go

/// Below an array of tables a path means its last element: blocks before that element are not touched.
std::size_t first_block_for(const Resolver& resolver, const KeyPath& path);
bool starts_with_path(const KeyPath& path, const KeyPath& prefix);
/// Takes an array element or inline member out, its neighbours taking over its comma and blanks.
void remove_item(std::vector<Item>& items, std::string& tail, std::size_t index);
std::string strip_indentation(std::string text);

}  // namespace quilvane::toml
