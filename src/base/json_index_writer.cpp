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

/// Writes an index as the public canonical writer writes the tree it stands for.
class IndexWriter {
 public:
  IndexWriter(std::string& out, const JsonIndex& index, std::span<const JsonIndexEdit> edits,
              JsonPieces* pieces = nullptr, std::size_t shared_from = 0)
      : out_(out), index_(index), edits_(edits), pieces_(pieces), shared_from_(shared_from) {}

  /// The text written so far in `out`, and in pieces the last of what the writer made.
  void finish() {
    flush();
    if (pieces_) end_own_piece();
  }

  void write(std::uint32_t at, PublicValue members) {
    const Node& node = index_.node(at);
    switch (node.kind) {
      case JsonIndexKind::Object:
        if ((node.flags & Node::kCanonical) && !edited_within(at)) return copy(at);
        return write_object(at, members);
      case JsonIndexKind::Array:
        if ((node.flags & Node::kCanonical) && !edited_within(at)) return copy(at);
        return write_array(at, members);
      case JsonIndexKind::String:
        if (!(node.flags & Node::kRewritten)) return copy(at);
        flush();
        return append_json_string(out_, *index_.string(at));
      case JsonIndexKind::Number:
        if (!(node.flags & Node::kRewritten)) return copy(at);
        flush();
        return append_canonical_json(out_, index_.value(at));
      default: return copy(at);
    }
  }

 private:
  void copy(std::uint32_t at) { put(index_.span(at)); }

  /// Whether `write` copies the value as it came.
  bool copied_whole(std::uint32_t at) const {
    const Node& node = index_.node(at);
    switch (node.kind) {
      case JsonIndexKind::Object:
      case JsonIndexKind::Array: return (node.flags & Node::kCanonical) && !edited_within(at);
      case JsonIndexKind::String:
      case JsonIndexKind::Number: return !(node.flags & Node::kRewritten);
      default: return true;
    }
  }

  /// Most values are strings and numbers written as they came: copied here, without a call.
  void write_child(std::uint32_t at, PublicValue members) {
    const Node& node = index_.node(at);
    if ((node.kind == JsonIndexKind::String || node.kind == JsonIndexKind::Number) &&
        !(node.flags & Node::kRewritten))
      return put(std::string_view(index_.text().data() + node.at, node.size));
    write(at, members);
  }

  void put(char byte) {
    if (next_ == std::end(buffer_)) flush();
    *next_++ = byte;
  }

  void put(std::string_view text) {
    constexpr std::size_t kShort = 16;
    // A short piece (a key, a punctuation) goes through the buffer, a longer one straight to the text. One
    // within the document with a block of it to spare is moved a whole block at once.
    if (text.size() <= kShort && static_cast<std::size_t>(std::end(buffer_) - next_) >= kShort) {
      const auto from = reinterpret_cast<std::uintptr_t>(text.data());
      if (from >= source_begin_ && from + kShort <= source_end_) {
        std::memcpy(next_, text.data(), kShort);
      } else {
        std::memcpy(next_, text.data(), text.size());
      }
      next_ += text.size();
      return;
    }
    flush();
    if (pieces_ && text.size() >= shared_from_) {
      const auto from = reinterpret_cast<std::uintptr_t>(text.data());
      if (from >= source_begin_ && from + text.size() <= source_end_) {
        end_own_piece();
        pieces_->pieces.push_back({false, static_cast<std::uint32_t>(from - source_begin_),
                                   static_cast<std::uint32_t>(text.size())});
        return;
      }
    }
    out_.append(text);
  }

  /// What the writer made since the last piece of the document, as a piece of its own.
  void end_own_piece() {
    if (out_.size() > own_from_)
      pieces_->pieces.push_back(
          {true, static_cast<std::uint32_t>(own_from_), static_cast<std::uint32_t>(out_.size() - own_from_)});
    own_from_ = out_.size();
  }

  void flush() {
    out_.append(buffer_, next_ - buffer_);
    next_ = buffer_;
  }

  /// Whether an edit falls inside the container, or adds a member to it.
  bool edited_within(std::uint32_t at) const {
    const std::uint32_t end = index_.node(at).end;
    return std::ranges::any_of(edits_, [&](const JsonIndexEdit& edit) {
      return (edit.node > at && edit.node < end) || (edit.node == at && !edit.key.empty());
    });
  }

  const JsonIndexEdit* edit_of(std::uint32_t at) const {
    for (const JsonIndexEdit& edit : edits_)
      if (edit.node == at && edit.key.empty()) return &edit;
    return nullptr;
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

  void write_object(std::uint32_t at, PublicValue members) {
    // The members in byte order of their keys, the last of a repeated key standing for it: most objects come
    // in order, and a small one sorts on the stack. Each key is read once.
    struct Member {
      std::string_view key;
      std::uint32_t node;
    };
    constexpr std::size_t kSmall = 16;
    std::array<Member, kSmall> small;
    std::vector<Member> large;
    Member* order = small.data();
    std::size_t count = 0;
    bool sorted = true;
    const std::uint32_t end = index_.node(at).end;
    for (std::uint32_t child = at + 1; child < end; child = index_.node(child).end) {
      if (count == kSmall && order == small.data()) {
        large.assign(small.begin(), small.end());
        order = nullptr;
      }
      const Member member{index_.key(child), child};
      if (count > 0 && !((order ? order[count - 1] : large.back()).key < member.key)) sorted = false;
      if (order) {
        order[count] = member;
      } else {
        large.push_back(member);
      }
      ++count;
    }
    if (!order) order = large.data();
    if (!sorted) {
      // Nodes are numbered in the order they came, which breaks a tie as a stable sort would.
      const auto before = [](const Member& a, const Member& b) {
        const int compared = a.key.compare(b.key);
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
        std::sort(order, order + count, before);
      }
      // Of a repeated key the last value counts.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count && order[i].key == order[i + 1].key) continue;
        order[kept++] = order[i];
      }
      count = kept;
    }
    // The members an edit adds take their places among the others, numbered past the document's nodes.
    const auto added_from = static_cast<std::uint32_t>(index_.nodes().size());
    std::vector<Member> with_added;
    for (std::size_t at_edit = 0; at_edit < edits_.size(); ++at_edit) {
      const JsonIndexEdit& edit = edits_[at_edit];
      if (edit.node != at || edit.key.empty()) continue;
      if (with_added.empty()) with_added.assign(order, order + count);
      with_added.push_back({edit.key, added_from + static_cast<std::uint32_t>(at_edit)});
    }
    if (!with_added.empty()) {
      std::ranges::sort(with_added, {}, &Member::key);
      order = with_added.data();
      count = with_added.size();
    }
    put('{');
    bool first = true;
    for (const Member& member : std::span(order, count)) {
      const std::string_view key = member.key;
      const std::uint32_t child = member.node;
      if (child >= added_from) {
        if (!std::exchange(first, false)) put(',');
        flush();
        append_json_string(out_, key);
        put(':');
        put(*edits_[child - added_from].text);
        continue;
      }
      if (members == PublicValue::Parameters && key.starts_with('_')) continue;
      const JsonIndexEdit* edit = edit_of(child);
      if (edit && !edit->text) continue;
      PublicValue value = PublicValue::Parameters;
      if (members == PublicValue::Data) {
        value = PublicValue::Data;
      } else if (members == PublicValue::Parameters) {
        value = member_value(key, at);
      }
      if (!std::exchange(first, false)) put(',');
      const Node& node = index_.node(child);
      // A member written as it came is copied key, colon and value at once.
      if (!edit && (node.flags & Node::kTight) && copied_whole(child)) {
        put(std::string_view(index_.text().data() + node.key_at - 1, node.at + node.size - node.key_at + 1));
        continue;
      }
      if (node.flags & Node::kKeyRewritten) {
        flush();
        append_json_string(out_, key);
      } else {
        // The key's text with its quotes, as it stands.
        put(std::string_view(index_.text().data() + node.key_at - 1, node.key_size + 2));
      }
      put(':');
      if (edit) {
        put(*edit->text);
      } else {
        write_child(child, value);
      }
    }
    put('}');
  }

  std::string& out_;
  const JsonIndex& index_;
  std::span<const JsonIndexEdit> edits_;
  JsonPieces* pieces_;
  std::size_t shared_from_;
  std::size_t own_from_ = out_.size();
  const std::uintptr_t source_begin_ = reinterpret_cast<std::uintptr_t>(index_.text().data());
  const std::uintptr_t source_end_ = source_begin_ + index_.text().size();
  char buffer_[16384];
  char* next_ = buffer_;
};

}  // namespace

void append_public_canonical_json(std::string& out, const JsonIndex& index,
                                  std::span<const JsonIndexEdit> edits) {
  if (index.nodes().empty()) return;
  IndexWriter writer(out, index, edits);
  writer.write(JsonIndex::kRoot, PublicValue::Parameters);
  writer.finish();
}

void append_public_canonical_json(std::string& out, const JsonIndex& index, std::uint32_t node,
                                  PublicValue members) {
  IndexWriter writer(out, index, {});
  writer.write(node, members);
  writer.finish();
}

void append_public_canonical_json(JsonPieces& out, const JsonIndex& index,
                                  std::span<const JsonIndexEdit> edits, std::size_t shared_from) {
  if (index.nodes().empty()) return;
  IndexWriter writer(out.own, index, edits, &out, std::max<std::size_t>(shared_from, 1));
  writer.write(JsonIndex::kRoot, PublicValue::Parameters);
  writer.finish();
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
