#include "base/json_index.h"

#include <algorithm>

#include "base/canonical_json.h"
#include "base/json/string_scan.h"
#include "base/json_lone_surrogates.h"
#include "base/text.h"

namespace quilvane {
namespace {

using Node = JsonIndexNode;

constexpr int kMaxDepth = 128;

bool is_blank(char byte) { return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r'; }
bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }
bool is_hex(char byte) {
  return is_digit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

unsigned hex_value(std::string_view four) {
  unsigned value = 0;
  for (const char digit : four)
    value = value * 16 + static_cast<unsigned>(is_digit(digit) ? digit - '0' : (digit | 0x20) - 'a' + 10);
  return value;
}

/// What the scan of one string found.
struct StringScan {
  bool escaped = false;
  /// An escape the writer would not make (`\/`, `\u0041`, an upper-case hex digit).
  bool rewritten = false;
  /// A lone UTF-16 half in a `\u` escape: the string is written as it came.
  bool lone = false;
};

/// A number by the grammar; `plain` when it is an integer that the writer gives back digit for digit.
bool scan_number(std::string_view token, bool& plain) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && is_digit(token[at])) ++at;
    return at - from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  const std::size_t first = at;
  const std::size_t whole = digits();
  if (whole == 0 || (token[first] == '0' && whole > 1)) return false;
  plain = at == token.size() && whole <= 18 && token != "-0";
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == token.size();
}

/// Whether `key` comes after `previous` in byte order: most keys of an object differ within their first few
/// bytes.
bool comes_after(std::string_view key, std::string_view previous) {
  const std::size_t common = std::min({key.size(), previous.size(), std::size_t{8}});
  for (std::size_t at = 0; at < common; ++at)
    if (key[at] != previous[at])
      return static_cast<unsigned char>(key[at]) > static_cast<unsigned char>(previous[at]);
  return key > previous;
}

}  // namespace

/// One pass over the text, by the rules `parse_json` reads it by: each value is checked and put in the
/// index where it lies, nothing is unescaped and no value is made.
class JsonIndexBuilder {
 public:
  explicit JsonIndexBuilder(JsonIndex& index)
      : index_(index), begin_(index.text_.data()), at_(begin_), end_(begin_ + index.text_.size()) {}

  bool document() {
    blanks();
    Node root;
    if (!value(root, 0)) return false;
    blanks();
    return at_ == end_;
  }

 private:
  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - begin_); }

  void blanks() {
    while (at_ != end_ && is_blank(*at_)) ++at_;
  }

  /// Whether the next byte is `byte`.
  bool at(char byte) const { return at_ != end_ && *at_ == byte; }

  /// Steps over blanks, telling whether there were any: most texts have none between their tokens.
  bool skip_blanks() {
    if (at_ == end_ || static_cast<unsigned char>(*at_) > ' ') return false;
    const char* from = at_;
    blanks();
    return at_ != from;
  }

  /// A string from its opening quote, `at_` left past its closing one.
  [[gnu::always_inline]] bool string(StringScan& scan) {
    const char* in = at_ + 1;
    while (true) {
      json_detail::skip_ascii_plain_bytes(in, end_);
      if (in == end_) return false;
      const auto byte = static_cast<unsigned char>(*in);
      if (byte == '"') break;
      if (byte == '\\') {
        scan.escaped = true;
        if (!escape(in, scan)) return false;
        continue;
      }
      if (byte < 0x20) return false;
      do {
        const Utf8Char character = decode_utf8({in, static_cast<std::size_t>(end_ - in)});
        if (character.status != Utf8Char::Status::Valid) return false;
        in += character.size;
      } while (in != end_ && static_cast<unsigned char>(*in) >= 0x80);
    }
    at_ = in + 1;
    return true;
  }

  bool hex4(const char* in) const { return end_ - in >= 4 && std::all_of(in, in + 4, is_hex); }

  bool escape(const char*& in, StringScan& scan) {
    if (end_ - in < 2) return false;
    switch (in[1]) {
      case '"':
      case '\\':
      case 'n':
      case 't':
      case 'r':
      case 'b':
      case 'f': in += 2; return true;
      case '/':
        scan.rewritten = true;
        in += 2;
        return true;
      case 'u': break;
      default: return false;
    }
    if (!hex4(in + 2)) return false;
    const unsigned unit = hex_value({in + 2, 4});
    // The writer spells only the control characters it has no short escape for, in lower-case hex.
    const bool lower = std::none_of(in + 2, in + 6, [](char c) { return c >= 'A' && c <= 'F'; });
    if (!(unit < 0x20 && lower && unit != '\n' && unit != '\t' && unit != '\r' && unit != '\b' &&
          unit != '\f'))
      scan.rewritten = true;
    in += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return lone_half(scan);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - in < 2 || in[0] != '\\' || in[1] != 'u' || !hex4(in + 2)) return lone_half(scan);
      const unsigned trailing = hex_value({in + 2, 4});
      if (trailing < 0xDC00 || trailing > 0xDFFF) return lone_half(scan);
      in += 6;
    }
    return true;
  }

  /// A half of a pair alone: taken only where the index was told to take it.
  bool lone_half(StringScan& scan) {
    scan.lone = index_.takes_lone_surrogates_;
    index_.lone_surrogates_ = index_.lone_surrogates_ || scan.lone;
    return scan.lone;
  }

  /// Puts a node at the end of the list field by field, with the fields just worked out given apart: copied
  /// whole, the node would be read back in wide words while its last writes are still on their way, which
  /// holds every copy up.
  [[gnu::always_inline]] void append(const Node& node, JsonIndexKind kind, std::uint8_t flags,
                                     std::uint32_t size, std::uint32_t end) {
    index_.nodes_.emplace_back(node.key_at, node.key_size, node.at, size, end, node.key_text, kind, flags);
  }

  /// A scalar from `node.at` to here.
  [[gnu::always_inline]] void push(const Node& node, JsonIndexKind kind, std::uint8_t flags) {
    last_canonical_ = !(flags & Node::kRewritten);
    last_plain_ = last_canonical_;
    append(node, kind, flags, static_cast<std::uint32_t>(offset(at_) - node.at),
           static_cast<std::uint32_t>(index_.nodes_.size() + 1));
  }

  bool literal(std::string_view word, JsonIndexKind kind, Node& node) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    push(node, kind, node.flags);
    return true;
  }

  bool number(Node& node) {
    const char* from = at_;
    while (at_ != end_ &&
           (is_digit(*at_) || *at_ == '-' || *at_ == '+' || *at_ == '.' || *at_ == 'e' || *at_ == 'E'))
      ++at_;
    const std::string_view token(from, at_ - from);
    bool plain = false;
    if (!scan_number(token, plain)) return false;
    // Beyond a double's range `parse_json` refuses it; any other number is written as it reads.
    if (!plain && !parse_json(token)) return false;
    push(node, JsonIndexKind::Number,
         plain ? node.flags : static_cast<std::uint8_t>(node.flags | Node::kRewritten));
    return true;
  }

  /// A string value from its opening quote.
  [[gnu::always_inline]] bool string_value(Node& node) {
    node.at = offset(at_);
    StringScan scan;
    if (!string(scan)) return false;
    push(node, JsonIndexKind::String,
         static_cast<std::uint8_t>(node.flags | (scan.escaped ? Node::kEscaped : 0) |
                                   (scan.rewritten && !scan.lone ? Node::kRewritten : 0)));
    return true;
  }

  /// Any value; most are strings, read here without a call, and most others objects and arrays, read with
  /// one.
  [[gnu::always_inline]] bool child_value(Node& node, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': return string_value(node);
      case '{': node.at = offset(at_); return object(node, depth);
      case '[': node.at = offset(at_); return array(node, depth);
      default: return value(node, depth);
    }
  }

  bool value(Node& node, int depth) {
    node.at = offset(at_);
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': return string_value(node);
      case '{': return object(node, depth);
      case '[': return array(node, depth);
      case 't': return literal("true", JsonIndexKind::True, node);
      case 'f': return literal("false", JsonIndexKind::False, node);
      case 'n': return literal("null", JsonIndexKind::Null, node);
      default:
        if (*at_ == '-' || is_digit(*at_)) return number(node);
        return false;
    }
  }

  /// The container's node, its place kept while what is inside it is appended.
  std::uint32_t open(const Node& node, JsonIndexKind kind) {
    const auto self = static_cast<std::uint32_t>(index_.nodes_.size());
    append(node, kind, node.flags, 0, 0);
    ++at_;
    return self;
  }

  void close(std::uint32_t self, bool canonical, bool plain) {
    ++at_;
    Node& node = index_.nodes_[self];
    node.size = offset(at_) - node.at;
    node.end = static_cast<std::uint32_t>(index_.nodes_.size());
    if (canonical) node.flags |= Node::kCanonical;
    if (plain) node.flags |= Node::kPlain;
    last_canonical_ = canonical;
    last_plain_ = plain;
  }

  /// A member's key from its opening quote, with what the object's writer needs to know of it.
  [[gnu::always_inline]] bool key(Node& member, bool& plain) {
    const char* key_start = at_ + 1;
    StringScan scan;
    if (!string(scan)) return false;
    member.key_at = offset(key_start);
    member.key_size = static_cast<std::uint32_t>(at_ - 1 - key_start);
    if (!scan.escaped) return true;
    member.flags |= Node::kKeyEscaped;
    if (scan.rewritten) member.flags |= Node::kKeyRewritten;
    member.key_text = static_cast<std::uint32_t>(index_.key_texts_.size());
    const auto read = parse_json(std::string_view(key_start - 1, member.key_size + 2));
    if (!read || !read->is_string()) return false;
    index_.key_texts_.emplace_back(read->get_string());
    plain = false;
    return true;
  }

  bool object(Node& node, int depth) {
    if (depth + 1 > kMaxDepth) return false;
    const std::uint32_t self = open(node, JsonIndexKind::Object);
    // Plain while no blank comes between its tokens, no key is private or escaped and every value is plain;
    // canonical if every key also comes after the one before and every value is canonical.
    bool plain = !skip_blanks();
    bool canonical = plain;
    if (at_ != end_ && *at_ == '}') {
      close(self, canonical, plain);
      return true;
    }
    std::string_view previous;
    while (true) {
      if (at_ == end_ || *at_ != '"') return false;
      Node member;
      if (!key(member, plain)) return false;
      const std::string_view key(begin_ + member.key_at, member.key_size);
      if (key.starts_with('_')) plain = false;
      if (previous.data() && !comes_after(key, previous)) canonical = false;
      previous = key;
      // Most texts have no blank before the colon or after it, nor before the comma.
      bool spaced = false;
      if (!at(':')) {
        spaced = skip_blanks();
        if (!at(':')) return false;
      }
      ++at_;
      if ((!at('"') && skip_blanks()) || spaced) {
        plain = false;
      } else if (!(member.flags & Node::kKeyRewritten)) {
        member.flags |= Node::kTight;
      }
      if (!child_value(member, depth + 1)) return false;
      if (!last_canonical_) canonical = false;
      if (!last_plain_) plain = false;
      if (at_ == end_) return false;
      spaced = false;
      if (static_cast<unsigned char>(*at_) <= ' ') {
        spaced = skip_blanks();
        if (at_ == end_) return false;
      }
      if (*at_ == ',') {
        ++at_;
        if ((!at('"') && skip_blanks()) || spaced) plain = false;
        continue;
      }
      if (*at_ != '}') return false;
      plain = plain && !spaced;
      close(self, canonical && plain, plain);
      return true;
    }
  }

  bool array(Node& node, int depth) {
    if (depth + 1 > kMaxDepth) return false;
    const std::uint32_t self = open(node, JsonIndexKind::Array);
    bool plain = !skip_blanks();
    bool canonical = plain;
    if (at_ != end_ && *at_ == ']') {
      close(self, canonical, plain);
      return true;
    }
    while (true) {
      Node element;
      if (!child_value(element, depth + 1)) return false;
      if (!last_canonical_) canonical = false;
      if (!last_plain_) plain = false;
      const bool spaced = skip_blanks();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        plain = plain && !spaced;
        close(self, canonical && plain, plain);
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      if (skip_blanks() || spaced) plain = false;
    }
  }

  JsonIndex& index_;
  /// Whether the value just read is written as it came, and whether it is but for its keys' order.
  bool last_canonical_ = true;
  bool last_plain_ = true;
  const char* begin_;
  const char* at_;
  const char* end_;
};

JsonResult<JsonIndex> index_json(std::string_view text, bool lone_surrogates) {
  JsonIndex index;
  index.text_ = text;
  index.takes_lone_surrogates_ = lone_surrogates;
  if (text.size() >= UINT32_MAX) return fail(std::string("too large"));
  index.nodes_.reserve(text.size() / 48 + 8);
  if (!JsonIndexBuilder(index).document()) return fail(std::string("invalid JSON"));
  return index;
}

std::string_view JsonIndex::key(std::uint32_t at) const {
  const Node& node = nodes_[at];
  if (node.flags & Node::kKeyEscaped) return key_texts_[node.key_text];
  return {text_.data() + node.key_at, node.key_size};
}

std::uint32_t JsonIndex::find(std::uint32_t object, std::string_view key) const {
  if (!is_object(object)) return kNone;
  std::uint32_t found = kNone;
  for_each_child(object, [&](std::uint32_t child) {
    if (this->key(child) == key) found = child;
  });
  return found;
}

std::optional<std::string> JsonIndex::string(std::uint32_t at) const {
  if (at == kNone || nodes_[at].kind != JsonIndexKind::String) return std::nullopt;
  const std::string_view quoted = span(at);
  if (!(nodes_[at].flags & Node::kEscaped)) return std::string(quoted.substr(1, quoted.size() - 2));
  auto read = lone_surrogates_ ? parse_json_keeping_lone_surrogates(quoted, {}) : parse_json(quoted);
  return read && read->is_string() ? std::optional<std::string>(std::string(read->get_string()))
                                   : std::nullopt;
}

bool JsonIndex::string_is(std::uint32_t at, std::string_view text) const {
  if (at == kNone || nodes_[at].kind != JsonIndexKind::String) return false;
  const Node& node = nodes_[at];
  if (node.flags & Node::kEscaped) return string(at) == text;
  return node.size - 2 == text.size() && text_.substr(node.at + 1, text.size()) == text;
}

bool JsonIndex::string_as_written(std::uint32_t at) const {
  const Node& node = nodes_[at];
  return node.kind == JsonIndexKind::String && !(node.flags & Node::kRewritten) &&
         (!(node.flags & Node::kEscaped) || !lone_surrogates_);
}

Json JsonIndex::value(std::uint32_t at) const {
  if (at == kNone) return Json();
  if (lone_surrogates_) return parse_json_keeping_lone_surrogates(span(at), {}).value_or(Json());
  return parse_json(span(at)).value_or(Json());
}

Json JsonIndex::value(std::uint32_t at, boost::json::storage_ptr storage) const {
  if (at == kNone) return Json(std::move(storage));
  // A scalar that needs no reading is made as it stands: most of the members a request's context reads.
  const Node& node = nodes_[at];
  switch (node.kind) {
    case JsonIndexKind::String:
      if (!(node.flags & Node::kEscaped))
        return Json(boost::json::string_view(text_.data() + node.at + 1, node.size - 2), std::move(storage));
      break;
    case JsonIndexKind::True: return Json(true, std::move(storage));
    case JsonIndexKind::False: return Json(false, std::move(storage));
    case JsonIndexKind::Null: return Json(nullptr, std::move(storage));
    default: break;
  }
  auto read = lone_surrogates_ ? parse_json_keeping_lone_surrogates(span(at), storage)
                               : parse_json(span(at), storage);
  return read ? std::move(*read) : Json(std::move(storage));
}

}  // namespace quilvane
