/*
 * Answers questions about a JSON text from its flat node list, where a view is only a document
 * pointer and a node number. Lookups that fail give a view that does not exist, and every reading
 * of such a view gives an empty result, so calls chain without checks between them. Views point at
 * the `IndexedJson` itself, which must stay where it is while they are used.
 */
#include "base/json_index_view.h"

#include <charconv>

namespace quilvane {

JsonIndexKind JsonIndexView::kind() const { return document_->index_.kind(at_); }

JsonIndexView JsonIndexView::operator[](std::string_view key) const {
  if (!is_object()) return {};
  return {*document_, document_->index_.find(at_, key)};
}

JsonIndexView JsonIndexView::operator[](std::size_t index) const {
  for (const JsonIndexView element : items()) {
    // Counts down over siblings; an index past the end, or a value that is no array, runs out of
    // elements and falls through.
    if (index-- == 0) return element;
  }
  return {};
}

std::optional<std::string_view> JsonIndexView::string() const {
  if (!is_string()) return std::nullopt;
  const JsonIndex& index = document_->index_;
  const std::string_view quoted = index.span(at_);
  if (!(index.node(at_).flags & JsonIndexNode::kEscaped)) return quoted.substr(1, quoted.size() - 2);
  auto read = index.string(at_);
  if (!read) return std::nullopt;
  // A list node never moves when others are added, so views handed out earlier stay good.
  return document_->read_.emplace_front(std::move(*read));
}

std::optional<std::uint64_t> JsonIndexView::u64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view digits = document_->index_.span(at_);
  // A tree holds a number with a fraction or an exponent, "-0" and one beyond 64 bits as a double, and
  // any other below zero as a signed integer.
  if (digits.find_first_of("-.eE") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 18446744073709551615 is read; one more overflows and gives nothing.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string_view JsonIndexView::key() const { return exists() ? document_->index_.key(at_) : ""; }

Json JsonIndexView::copy() const { return exists() ? document_->index_.value(at_) : Json(); }

JsonIndexView::Children::iterator& JsonIndexView::Children::iterator::operator++() {
  // Steps over everything nested: in `[[1,2],3]` the inner array is node 1 and its `end` is 4, the
  // node of `3`.
  at_ = document_->index_.node(at_).end;
  return *this;
}

JsonIndexView::Children JsonIndexView::children(JsonIndexKind of) const {
  Children children;
  // Default children have both bounds 0, an empty range.
  if (!exists() || kind() != of) return children;
  children.document_ = document_;
  children.first_ = at_ + 1;
  children.end_ = document_->index_.node(at_).end;
  return children;
}

bool IndexedJson::repeats_a_key() const {
  const auto nodes = index_.nodes();
  for (std::uint32_t at = 0; at < nodes.size();) {
    const JsonIndexNode& node = nodes[at];
    // A canonical object gives each key once, and so does everything inside it.
    if (node.kind == JsonIndexKind::Object && (node.flags & JsonIndexNode::kCanonical)) {
      at = node.end;
      continue;
    }
    if (node.kind == JsonIndexKind::Object) {
      for (std::uint32_t one = at + 1; one < node.end; one = nodes[one].end)
        for (std::uint32_t other = nodes[one].end; other < node.end; other = nodes[other].end)
          if (index_.key(one) == index_.key(other)) return true;
    }
    // One step, not to `end`, so that objects nested inside are checked too.
    ++at;
  }
  return false;
}

JsonResult<IndexedJson> IndexedJson::read(std::string_view text) {
  auto index = index_json(text);
  if (!index) return fail(std::move(index).error());
  return IndexedJson(std::move(*index));
}

}  // namespace quilvane
