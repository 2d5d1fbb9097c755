// A JSON document read once into an index of where each value lies in its text, with no tree: a request's
// body is validated by the same rules as `parse_json`, looked into member by member, and written in the
// upstream's canonical form by copying its spans, with only the values that change written anew.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/canonical_json.h"
#include "base/json.h"

namespace quilvane {

enum class JsonIndexKind : std::uint8_t { Object, Array, String, Number, True, False, Null };

/// One value of the document, in document order: a container is followed by its members or elements. It
/// takes 32 bytes, so that counting nodes is a shift; it asks no alignment beyond its members', which would
/// send every growth of the node list to the allocator's slower aligned path.
struct JsonIndexNode {
  /// A member's key, between its quotes; empty for an element or the root.
  std::uint32_t key_at = 0;
  std::uint32_t key_size = 0;
  /// The value's text: a string's with its quotes, a container's from its bracket to its bracket.
  std::uint32_t at = 0;
  std::uint32_t size = 0;
  /// The node after this one's members or elements: the next sibling, if there is one.
  std::uint32_t end = 0;
  /// A key with an escape: where its read text is kept in the index.
  std::uint32_t key_text = 0;
  JsonIndexKind kind = JsonIndexKind::Null;
  std::uint8_t flags = 0;

  /// The key holds an escape, so its text is not its bytes.
  static constexpr std::uint8_t kKeyEscaped = 1;
  /// The key's escapes are not the ones the writer makes: it is written anew.
  static constexpr std::uint8_t kKeyRewritten = 2;
  /// A string with escapes other than the writer's, or a number other than a plain integer: written anew.
  static constexpr std::uint8_t kRewritten = 4;
  /// A container whose text is already what the writer makes of it in any place: no blank between its
  /// tokens, every object's keys in byte order and none repeated, no key that begins with "_", and nothing
  /// inside that is written anew.
  static constexpr std::uint8_t kCanonical = 8;
  /// A string with an escape.
  static constexpr std::uint8_t kEscaped = 16;
  /// A member whose text, `"key":value` with nothing between, is what the writer makes of its key and colon.
  static constexpr std::uint8_t kTight = 32;
  /// A container written as it came but for the order of its objects' keys: no blank between its tokens, no
  /// key that begins with "_" or holds an escape, and nothing inside that is written anew. Canonical is
  /// plain.
  static constexpr std::uint8_t kPlain = 64;

  /// Unused: the room that makes the node 32 bytes.
  std::uint8_t room[6] = {};
};
static_assert(sizeof(JsonIndexNode) == 32);

/// A value put in place of a member's when the index is written: JSON text in canonical form, or nothing to
/// leave the member out. With a key, a member of that key added to the object at `node` (which has none),
/// its value `text`.
struct JsonIndexEdit {
  std::uint32_t node = 0;
  std::optional<std::string> text;
  std::string key = {};
};

class JsonIndex {
 public:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::string_view text() const { return text_; }
  std::span<const JsonIndexNode> nodes() const { return nodes_; }
  const JsonIndexNode& node(std::uint32_t at) const { return nodes_[at]; }
  JsonIndexKind kind(std::uint32_t at) const { return nodes_[at].kind; }
  bool kind_is(std::uint32_t at, JsonIndexKind kind) const { return at != kNone && nodes_[at].kind == kind; }
  bool is_object(std::uint32_t at) const { return kind_is(at, JsonIndexKind::Object); }

  /// The value's text as it came.
  std::string_view span(std::uint32_t at) const { return text_.substr(nodes_[at].at, nodes_[at].size); }
  /// The key of a member as it reads (its escapes undone).
  std::string_view key(std::uint32_t at) const;
  /// The member of an object with this key (the last, where the key is given twice, as `parse_json` keeps
  /// its value), or `kNone`.
  std::uint32_t find(std::uint32_t object, std::string_view key) const;
  /// The members of an object with each of `keys`, found in one walk over it: each the last of its key, as
  /// `find` gives it, or `kNone`.
  template <std::size_t... Sizes>
  std::array<std::uint32_t, sizeof...(Sizes)> find_each(std::uint32_t object,
                                                        const char (&... keys)[Sizes]) const {
    std::array<std::uint32_t, sizeof...(Sizes)> found;
    found.fill(kNone);
    if (!is_object(object)) return found;
    for_each_child(object, [&](std::uint32_t child) {
      const std::string_view name = key(child);
      // Each key compared by its own length, the first that matches taken.
      std::size_t at = 0;
      (void)((name.size() == Sizes - 1 && std::memcmp(name.data(), keys, Sizes - 1) == 0
                  ? (found[at] = child, true)
                  : (++at, false)) ||
             ...);
    });
    return found;
  }
  /// The string as it reads, or nothing for another kind (or `kNone`).
  std::optional<std::string> string(std::uint32_t at) const;
  /// Whether the value is a string that reads as `text`: compared where it lies unless it holds an escape.
  bool string_is(std::uint32_t at, std::string_view text) const;
  /// Whether the string's text, its quotes included, is what `append_json_string` writes of what it reads:
  /// no escape but the writer's own, and no lone half, whose escape the upstream text spells anew.
  bool string_as_written(std::uint32_t at) const;
  /// Whether the value is `true`.
  bool is_true(std::uint32_t at) const { return at != kNone && nodes_[at].kind == JsonIndexKind::True; }
  /// Whether a string holds a lone UTF-16 half in a `\u` escape, which the index was told to take: each
  /// reading of such a string keeps the half (`base/json_lone_surrogates.h`).
  bool holds_lone_surrogates() const { return lone_surrogates_; }
  /// The value read into a tree of its own, as `parse_json` reads its text (in `storage`'s memory).
  Json value(std::uint32_t at) const;
  Json value(std::uint32_t at, boost::json::storage_ptr storage) const;
  /// The members (or elements) of a container, in the order they came.
  template <class Visit>
  void for_each_child(std::uint32_t at, const Visit& visit) const {
    for (std::uint32_t child = at + 1; child < nodes_[at].end; child = nodes_[child].end) visit(child);
  }
  /// Whether `test` holds for any member or element of a container, asked in order until one does.
  template <class Test>
  bool any_child(std::uint32_t at, const Test& test) const {
    for (std::uint32_t child = at + 1; child < nodes_[at].end; child = nodes_[child].end)
      if (test(child)) return true;
    return false;
  }

 private:
  friend class JsonIndexBuilder;
  friend JsonResult<JsonIndex> index_json(std::string_view text, bool lone_surrogates);
  std::string_view text_;
  bool takes_lone_surrogates_ = false;
  bool lone_surrogates_ = false;
  std::vector<JsonIndexNode> nodes_;
  std::vector<std::string> key_texts_;
};

/// Indexes `text`, validated as `parse_json` validates it; the error is a short reason, for a caller that
/// then asks `parse_json` for its own words. The index refers to `text`, which must outlive it. With
/// `lone_surrogates`, a string may hold a lone UTF-16 half in a `\u` escape, as
/// `parse_json_keeping_lone_surrogates` takes it.
JsonResult<JsonIndex> index_json(std::string_view text, bool lone_surrogates = false);

/// `append_json_string` of the string at `node`, or of `otherwise` where it is no string (or `kNone`): the
/// string's own text where the two are alike, as they are but for escapes the writer spells otherwise.
void append_json_text(std::string& out, const JsonIndex& index, std::uint32_t node,
                      std::string_view otherwise = "");

/// The bytes `append_public_canonical_json` writes for the document, with each edit's member's value put in
/// place of its own (an edit without text leaves the member out).
void append_public_canonical_json(std::string& out, const JsonIndex& index,
                                  std::span<const JsonIndexEdit> edits = {});

/// What the public canonical writer writes for one value of the document, standing where its keys are read
/// as `members` tells: `PublicValue::Data` writes it as `to_canonical_json` does, private keys and all.
void append_public_canonical_json(std::string& out, const JsonIndex& index, std::uint32_t node,
                                  PublicValue members);

/// The writer's text in pieces, so that it can be sent with one gathering write: the document's long spans
/// where they lie in its text, and what the writer makes between them in `own`.
struct JsonPieces {
  struct Piece {
    /// In `own`, else in the document's text.
    bool own = true;
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  std::string own;
  std::vector<Piece> pieces;

  std::size_t size() const;
  /// Each piece's bytes, in order, the document's taken from `document`.
  std::vector<std::string_view> views(std::string_view document) const;
  /// The text they make together.
  std::string joined(std::string_view document) const;
};

/// As above, with each span of the document of at least `shared_from` bytes that is written as it came left
/// where it lies.
void append_public_canonical_json(JsonPieces& out, const JsonIndex& index,
                                  std::span<const JsonIndexEdit> edits = {}, std::size_t shared_from = 256);

}  // namespace quilvane
