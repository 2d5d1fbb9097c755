// A document read into an index and looked into as `JsonView` looks into a tree: the same questions asked of
// the same text give the same answers, so that a reading written once for both serves a stream's events,
// which are read by one scan and never made into a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_index.h"

namespace quilvane {

class IndexedJson;

class JsonIndexView {
 public:
  JsonIndexView() = default;
  JsonIndexView(const IndexedJson& document, std::uint32_t at) : document_(&document), at_(at) {}

  /// The member with this key (the last, where it is given twice), or nothing.
  JsonIndexView operator[](std::string_view key) const;
  JsonIndexView operator[](std::size_t index) const;

  bool exists() const { return document_ != nullptr && at_ != JsonIndex::kNone; }
  bool has_value() const { return exists() && kind() != JsonIndexKind::Null; }
  bool is_null() const { return exists() && kind() == JsonIndexKind::Null; }
  bool is_string() const { return exists() && kind() == JsonIndexKind::String; }
  bool is_number() const { return exists() && kind() == JsonIndexKind::Number; }
  bool is_array() const { return exists() && kind() == JsonIndexKind::Array; }
  bool is_object() const { return exists() && kind() == JsonIndexKind::Object; }
  bool is_true() const { return exists() && kind() == JsonIndexKind::True; }

  /// The string as it reads, its escapes undone; it lives as long as the document.
  std::optional<std::string_view> string() const;
  std::string_view text() const { return string().value_or(""); }
  /// Integers that fit, as a tree holds them; never a number with a fraction or an exponent.
  std::optional<std::uint64_t> u64() const;
  /// A member's key, its escapes undone.
  std::string_view key() const;
  /// A tree of the value; null when it is missing.
  Json copy() const;

  /// The elements of an array (the members of an object), in the order they came; none for anything else.
  class Children {
   public:
    class iterator {
     public:
      using value_type = JsonIndexView;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const IndexedJson* document, std::uint32_t at) : document_(document), at_(at) {}
      JsonIndexView operator*() const { return {*document_, at_}; }
      iterator& operator++();
      iterator operator++(int) {
        iterator was = *this;
        ++*this;
        return was;
      }
      bool operator==(const iterator& other) const { return at_ == other.at_; }

     private:
      const IndexedJson* document_ = nullptr;
      std::uint32_t at_ = 0;
    };
    iterator begin() const { return {document_, first_}; }
    iterator end() const { return {document_, end_}; }
    bool empty() const { return first_ == end_; }

   private:
    friend class JsonIndexView;
    const IndexedJson* document_ = nullptr;
    std::uint32_t first_ = 0;
    std::uint32_t end_ = 0;
  };
  Children items() const { return children(JsonIndexKind::Array); }
  Children members() const { return children(JsonIndexKind::Object); }

  friend bool operator==(const JsonIndexView& view, std::string_view text) { return view.string() == text; }

 private:
  JsonIndexKind kind() const;
  Children children(JsonIndexKind of) const;

  const IndexedJson* document_ = nullptr;
  std::uint32_t at_ = JsonIndex::kNone;
};

/// A document's index, with the escaped strings read out of it kept while it lives.
class IndexedJson {
 public:
  /// Indexes `text`, which must outlive the document, as `index_json` does.
  static JsonResult<IndexedJson> read(std::string_view text);

  JsonIndexView root() const { return {*this, JsonIndex::kRoot}; }
  /// Whether an object anywhere in the document gives a key twice.
  bool repeats_a_key() const;
  const JsonIndex& index() const { return index_; }

 private:
  friend class JsonIndexView;
  explicit IndexedJson(JsonIndex index) : index_(std::move(index)) {}

  JsonIndex index_;
  /// Empty, and so no allocation, while no escaped string was asked for.
  mutable std::forward_list<std::string> read_;
};

}  // namespace quilvane
