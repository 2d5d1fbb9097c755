// Writing an index in the public canonical form: as one text, or in pieces that leave the document's long
// spans where they lie, for a gathering write.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/canonical_json.h"
#include "base/json_index.h"

namespace quilvane {
namespace {

using Node = JsonIndexNode;

/// A member of an object, by its key as it reads.
struct Member {
  std::string_view key;
  std::uint32_t node;
};

/// How `a` and `b` compare in byte order: most keys of an object differ within their first few bytes.
int compare_keys(std::string_view a, std::string_view b) {
  const std::size_t common = std::min({a.size(), b.size(), std::size_t{8}});
  for (std::size_t at = 0; at < common; ++at)
    if (a[at] != b[at]) return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
  return a.compare(b);
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && compare_keys(a, b) == 0;
}

/// Writes an index as the public canonical writer writes the tree it stands for. The text goes straight into
/// `out`, which is kept larger than what is written (`used_`) and cut to it at the end.
class IndexWriter {
 public:
  IndexWriter(std::string& out, const JsonIndex& index, std::span<const JsonIndexEdit> edits,
              JsonPieces* pieces = nullptr, std::size_t shared_from = SIZE_MAX)
      : out_(out), index_(index), edits_(edits), pieces_(pieces), shared_from_(shared_from) {
    for (const JsonIndexEdit& edit : edits_) {
      first_edit_ = std::min(first_edit_, edit.node);
      last_edit_ = std::max(last_edit_, edit.node);
    }
    if (pieces_) pieces_->pieces.reserve(index_.nodes().size() / 2 + 4);
  }

  /// Writes the value at `at`, about `expected` bytes long.
  void write_all(std::uint32_t at, PublicValue members, std::size_t expected) {
    grow(expected);
    write(at, members);
    finish();
  }

 private:
  /// What was written is in `out`, and in pieces the last of what the writer made is one.
  void finish() {
    settle();
    if (pieces_) end_own_piece();
  }

  void write(std::uint32_t at, PublicValue members) {
    const Node& node = index_.node(at);
    switch (node.kind) {
      case JsonIndexKind::Object:
      case JsonIndexKind::Array:
        if ((node.flags & Node::kPlain) && !edited_within(at)) return write_plain(at);
        return node.kind == JsonIndexKind::Object ? write_object(at, members) : write_array(at, members);
      case JsonIndexKind::String:
        if (!(node.flags & Node::kRewritten)) return copy(node);
        settle();
        append_json_string(out_, *index_.string(at));
        return resume();
      case JsonIndexKind::Number:
        if (!(node.flags & Node::kRewritten)) return copy(node);
        settle();
        append_canonical_json(out_, index_.value(at));
        return resume();
      default: return copy(node);
    }
  }

  void copy(const Node& node) { put(std::string_view(index_.text().data() + node.at, node.size)); }

  /// Whether `write` copies the value as it came.
  bool copied_whole(std::uint32_t at, const Node& node) const {
    switch (node.kind) {
      case JsonIndexKind::Object:
      case JsonIndexKind::Array: return (node.flags & Node::kCanonical) && !edited_within(at);
      case JsonIndexKind::String:
      case JsonIndexKind::Number: return !(node.flags & Node::kRewritten);
      default: return true;
    }
  }

  /// Most values are strings and numbers written as they came: copied here, without a call.
  [[gnu::always_inline]] void write_child(std::uint32_t at, PublicValue members) {
    const Node& node = index_.node(at);
    if ((node.kind == JsonIndexKind::String || node.kind == JsonIndexKind::Number) &&
        !(node.flags & Node::kRewritten))
      return copy(node);
    write(at, members);
  }

  /// Room for `size` more bytes past what is written: the string's whole capacity, its bytes past what is
  /// written left as they are until they are written.
  void grow(std::size_t size) {
    const std::size_t needed = used_ + size;
    if (needed <= room_) return;
    // A writer that appends to a text with room to spare takes that room, where a larger one would copy it.
    const std::size_t room = needed <= out_.capacity() ? out_.capacity() : std::max(needed, 2 * used_ + 256);
    out_.resize_and_overwrite(room, [](char*, std::size_t all) { return all; });
    track();
  }

  void track() {
    buf_ = out_.data();
    room_ = out_.size();
  }

  /// `out` cut to what is written, for a writer that appends to it; `resume` goes on after what it wrote.
  void settle() {
    out_.resize(used_);
    track();
  }
  void resume() {
    used_ = out_.size();
    track();
    grow(1);
  }

  [[gnu::always_inline]] void put(char byte) {
    if (used_ == room_) grow(1);
    buf_[used_++] = byte;
  }

  [[gnu::always_inline]] void put(std::string_view text) {
    constexpr std::size_t kShort = 16;
    if (pieces_ && text.size() >= shared_from_) {
      const auto from = reinterpret_cast<std::uintptr_t>(text.data());
      if (from >= source_begin_ && from + text.size() <= source_end_) {
        end_own_piece();
        add_piece(false, from - source_begin_, text.size());
        return;
      }
    }
    if (room_ - used_ < std::max(text.size(), kShort)) grow(std::max(text.size(), kShort));
    // A short piece (a key, a punctuation) within the document with a block of it to spare is moved a whole
    // block at once.
    const auto from = reinterpret_cast<std::uintptr_t>(text.data());
    if (text.size() <= kShort && from >= source_begin_ && from + kShort <= source_end_) {
      std::memcpy(buf_ + used_, text.data(), kShort);
    } else {
      std::memcpy(buf_ + used_, text.data(), text.size());
    }
    used_ += text.size();
  }

  /// What the writer made since the last piece of the document, as a piece of its own.
  void end_own_piece() {
    if (used_ > own_from_) add_piece(true, own_from_, used_ - own_from_);
    own_from_ = used_;
  }

  /// Written field by field into the list: a piece made whole on the stack and copied would be read back in
  /// one wide word while its narrow writes are still on their way, which holds the copy up.
  void add_piece(bool own, std::size_t at, std::size_t size) {
    JsonPieces::Piece& piece = pieces_->pieces.emplace_back();
    piece.own = own;
    piece.at = static_cast<std::uint32_t>(at);
    piece.size = static_cast<std::uint32_t>(size);
  }

  /// Whether an edit falls inside the container, or adds a member to it.
  bool edited_within(std::uint32_t at) const {
    const std::uint32_t end = index_.node(at).end;
    if (edits_.empty() || last_edit_ < at || first_edit_ >= end) return false;
    return std::ranges::any_of(edits_, [&](const JsonIndexEdit& edit) {
      return (edit.node > at && edit.node < end) || (edit.node == at && !edit.key.empty());
    });
  }

  const JsonIndexEdit* edit_of(std::uint32_t at) const {
    if (edits_.empty() || at < first_edit_ || at > last_edit_) return nullptr;
    for (const JsonIndexEdit& edit : edits_)
      if (edit.node == at && edit.key.empty()) return &edit;
    return nullptr;
  }

  /// A plain container with no edit inside. No key in it is private, so what its keys are does not matter:
  /// its values are copied as they came, its objects' members put in key order, and the members or elements
  /// that follow each other in the text as they are written copied as one span.
  void write_plain(std::uint32_t at) {
    const Node& node = index_.node(at);
    if (node.flags & Node::kCanonical) return copy(node);
    if (node.kind == JsonIndexKind::Array) return write_plain_array(at);
    std::array<std::uint32_t, 16> order;
    std::size_t count = 0;
    for (std::uint32_t child = at + 1; child < node.end; child = index_.node(child).end) {
      // A large object is sorted by the general writer.
      if (count == order.size()) return write_object(at, PublicValue::Parameters);
      order[count++] = child;
    }
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t moving = order[i];
      const std::string_view key = plain_key(moving);
      std::size_t j = i;
      for (; j > 0; --j) {
        const int compared = compare_keys(key, plain_key(order[j - 1]));
        // A repeated key's last value counts: the general writer drops the others.
        if (compared == 0) return write_object(at, PublicValue::Parameters);
        if (compared > 0) break;
        order[j] = order[j - 1];
      }
      order[j] = moving;
    }
    put('{');
    Run run;
    for (std::size_t i = 0; i < count; ++i) {
      const Node& member = index_.node(order[i]);
      const std::uint32_t from = member.key_at - 1;
      if (copied_plain(member)) {
        extend(run, from, member.at + member.size, i == 0);
        continue;
      }
      end_run(run);
      if (i != 0) put(',');
      put(std::string_view(index_.text().data() + from, member.at - from));
      write_plain(order[i]);
    }
    end_run(run);
    put('}');
  }

  void write_plain_array(std::uint32_t at) {
    put('[');
    Run run;
    bool first = true;
    index_.for_each_child(at, [&](std::uint32_t child) {
      const Node& element = index_.node(child);
      if (copied_plain(element)) {
        extend(run, element.at, element.at + element.size, std::exchange(first, false));
        return;
      }
      end_run(run);
      if (!std::exchange(first, false)) put(',');
      write_plain(child);
    });
    end_run(run);
    put(']');
  }

  /// A plain key is its bytes.
  std::string_view plain_key(std::uint32_t at) const {
    const Node& node = index_.node(at);
    return {index_.text().data() + node.key_at, node.key_size};
  }

  /// Whether a value inside a plain container is copied as it came: any but a container out of key order.
  static bool copied_plain(const Node& node) {
    return (node.kind != JsonIndexKind::Object && node.kind != JsonIndexKind::Array) ||
           (node.flags & Node::kCanonical);
  }

  /// Text of the document that is written as it lies, from `from` to `to`, with a comma before it unless
  /// it is the first of its container.
  struct Run {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool comma = false;
  };

  /// Adds a member or an element to the run, which goes on where the text goes on with its comma.
  [[gnu::always_inline]] void extend(Run& run, std::uint32_t from, std::uint32_t to, bool first) {
    if (run.to != 0 && run.to + 1 == from) {
      run.to = to;
      return;
    }
    end_run(run);
    run = {from, to, !first};
  }

  [[gnu::always_inline]] void end_run(Run& run) {
    if (run.to == 0) return;
    if (run.comma) put(',');
    put(std::string_view(index_.text().data() + run.from, run.to - run.from));
    run.to = 0;
  }

  void write_array(std::uint32_t at, PublicValue members) {
    put('[');
    bool first = true;
    index_.for_each_child(at, [&](std::uint32_t child) {
      if (!std::exchange(first, false)) put(',');
      write_child(child, members);
    });
    put(']');
  }

  /// What the keys of a member's value are, as `public_member_value` tells it from the tree.
  PublicValue member_value(std::string_view key, std::uint32_t parent) const {
    if (key.size() == 5 && key == "input") {
      const auto type = index_.string(index_.find(parent, "type"));
      const std::string_view kind = type ? std::string_view(*type) : "";
      return kind == "tool_use" || kind == "server_tool_use" || kind == "mcp_tool_use"
                 ? PublicValue::Data
                 : PublicValue::Parameters;
    }
    // Only these lengths name a map of names or a tool's own data.
    switch (key.size()) {
      case 5:
      case 9:
      case 10:
      case 11:
      case 12:
      case 16:
      case 17: break;
      default: return PublicValue::Parameters;
    }
    static const JsonObject kNoParent;
    return public_member_value(key, kNoParent);
  }

  /// The members of an object in byte order of their keys, the last of a repeated key standing for it: most
  /// objects come in order, and a small one sorts on the stack. Each key is read once.
  template <std::size_t kSmall>
  std::span<Member> ordered_members(std::uint32_t at, std::array<Member, kSmall>& small,
                                    std::vector<Member>& large) const {
    std::size_t count = 0;
    bool sorted = true;
    const std::uint32_t end = index_.node(at).end;
    for (std::uint32_t child = at + 1; child < end; child = index_.node(child).end) {
      const Member member{index_.key(child), child};
      if (count == kSmall) large.assign(small.begin(), small.end());
      Member* before = count == 0 ? nullptr : count <= kSmall ? &small[count - 1] : &large.back();
      if (before && compare_keys(before->key, member.key) >= 0) sorted = false;
      if (count < kSmall) {
        small[count] = member;
      } else {
        large.push_back(member);
      }
      ++count;
    }
    const std::span<Member> order(count <= kSmall ? small.data() : large.data(), count);
    if (sorted) return order;
    // Nodes are numbered in the order they came, which breaks a tie as a stable sort would.
    const auto before = [](const Member& a, const Member& b) {
      const int compared = compare_keys(a.key, b.key);
      return compared < 0 || (compared == 0 && a.node < b.node);
    };
    if (count <= kSmall) {
      // Insertion: a message or a block has a handful of members.
      for (std::size_t i = 1; i < count; ++i) {
        const Member moving = order[i];
        std::size_t j = i;
        for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = moving;
      }
    } else {
      std::sort(order.begin(), order.end(), before);
    }
    // Of a repeated key the last value counts.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && same_key(order[i].key, order[i + 1].key)) continue;
      order[kept++] = order[i];
    }
    return order.first(kept);
  }

  /// The members with those the edits add to the object, which take their places among the others, numbered
  /// past the document's nodes; nothing where no edit adds one.
  std::vector<Member> with_added_members(std::uint32_t at, std::span<const Member> order) const {
    std::vector<Member> with_added;
    if (edits_.empty() || at < first_edit_ || at > last_edit_) return with_added;
    for (std::size_t at_edit = 0; at_edit < edits_.size(); ++at_edit) {
      const JsonIndexEdit& edit = edits_[at_edit];
      if (edit.node != at || edit.key.empty()) continue;
      if (with_added.empty()) with_added.assign(order.begin(), order.end());
      with_added.push_back({edit.key, added_from_ + static_cast<std::uint32_t>(at_edit)});
    }
    std::ranges::sort(with_added, {}, &Member::key);
    return with_added;
  }

  void write_object(std::uint32_t at, PublicValue members) {
    std::array<Member, 16> small;
    std::vector<Member> large;
    std::span<const Member> order = ordered_members(at, small, large);
    const std::vector<Member> with_added = with_added_members(at, order);
    if (!with_added.empty()) order = with_added;
    put('{');
    bool first = true;
    for (const Member& member : order) write_member(at, member, members, first);
    put('}');
  }

  [[gnu::always_inline]] void write_member(std::uint32_t parent, const Member& member, PublicValue members,
                                           bool& first) {
    const std::string_view key = member.key;
    const std::uint32_t child = member.node;
    if (child >= added_from_) {
      if (!std::exchange(first, false)) put(',');
      settle();
      append_json_string(out_, key);
      resume();
      put(':');
      return put(*edits_[child - added_from_].text);
    }
    if (members == PublicValue::Parameters && key.starts_with('_')) return;
    const JsonIndexEdit* edit = edit_of(child);
    if (edit && !edit->text) return;
    if (!std::exchange(first, false)) put(',');
    const Node& node = index_.node(child);
    // A member written as it came is copied key, colon and value at once.
    if (!edit && (node.flags & Node::kTight) && copied_whole(child, node))
      return put(
          std::string_view(index_.text().data() + node.key_at - 1, node.at + node.size - node.key_at + 1));
    if (node.flags & Node::kKeyRewritten) {
      settle();
      append_json_string(out_, key);
      resume();
    } else {
      // The key's text with its quotes, as it stands.
      put(std::string_view(index_.text().data() + node.key_at - 1, node.key_size + 2));
    }
    put(':');
    if (edit) return put(*edit->text);
    PublicValue value = PublicValue::Parameters;
    if (members == PublicValue::Data) {
      value = PublicValue::Data;
    } else if (members == PublicValue::Parameters) {
      value = member_value(key, parent);
    }
    write_child(child, value);
  }

  std::string& out_;
  const JsonIndex& index_;
  std::span<const JsonIndexEdit> edits_;
  JsonPieces* pieces_;
  std::size_t shared_from_;
  /// The members edits add are numbered from here.
  const std::uint32_t added_from_ = static_cast<std::uint32_t>(index_.nodes().size());
  std::uint32_t first_edit_ = UINT32_MAX;
  std::uint32_t last_edit_ = 0;
  std::size_t used_ = out_.size();
  /// Where `out` lies and how far it reaches, kept apart from it so that a byte written is not taken to
  /// change them.
  char* buf_ = out_.data();
  std::size_t room_ = out_.size();
  std::size_t own_from_ = out_.size();
  const std::uintptr_t source_begin_ = reinterpret_cast<std::uintptr_t>(index_.text().data());
  const std::uintptr_t source_end_ = source_begin_ + index_.text().size();
};

}  // namespace

void append_public_canonical_json(std::string& out, const JsonIndex& index,
                                  std::span<const JsonIndexEdit> edits) {
  if (index.nodes().empty()) return;
  IndexWriter(out, index, edits).write_all(JsonIndex::kRoot, PublicValue::Parameters, index.text().size());
}

void append_public_canonical_json(std::string& out, const JsonIndex& index, std::uint32_t node,
                                  PublicValue members) {
  // Most values written alone are a message's text or a scalar, copied as they came.
  const Node& value = index.node(node);
  if (value.kind != JsonIndexKind::Object && value.kind != JsonIndexKind::Array &&
      !(value.flags & Node::kRewritten)) {
    out += index.span(node);
    return;
  }
  IndexWriter(out, index, {}).write_all(node, members, value.size);
}

void append_json_text(std::string& out, const JsonIndex& index, std::uint32_t node,
                      std::string_view otherwise) {
  if (!index.kind_is(node, JsonIndexKind::String)) {
    append_json_string(out, otherwise);
  } else if (index.string_as_written(node)) {
    out += index.span(node);
  } else {
    append_json_string(out, index.string(node).value_or(""));
  }
}

void append_public_canonical_json(JsonPieces& out, const JsonIndex& index,
                                  std::span<const JsonIndexEdit> edits, std::size_t shared_from) {
  if (index.nodes().empty()) return;
  // The writer's own text is the keys and punctuation between the long spans.
  IndexWriter(out.own, index, edits, &out, std::max<std::size_t>(shared_from, 1))
      .write_all(JsonIndex::kRoot, PublicValue::Parameters, index.text().size() / 8);
}

std::size_t JsonPieces::size() const {
  std::size_t total = 0;
  for (const Piece& piece : pieces) total += piece.size;
  return total;
}

std::vector<std::string_view> JsonPieces::views(std::string_view document) const {
  std::vector<std::string_view> out;
  out.reserve(pieces.size());
  for (const Piece& piece : pieces)
    out.emplace_back((piece.own ? own.data() : document.data()) + piece.at, piece.size);
  return out;
}

std::string JsonPieces::joined(std::string_view document) const {
  std::string out;
  out.reserve(size());
  for (const std::string_view view : views(document)) out.append(view);
  return out;
}

}  // namespace quilvane
