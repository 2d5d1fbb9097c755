/*
 * Turns JSON values into text and puts object keys in byte order. The append and write functions
 * near the end build a short-lived `Writer` over the target string. It walks the value
 * recursively, gathers bytes in its own buffer and hands over the last of them when destroyed, so
 * the target is complete only after the `Writer` is gone. The style is a template argument that
 * settles key order, line breaks and the dropping of private members. `public_member_value` steers
 * that dropping, while the key sorting functions at the end change or copy the value itself and
 * write no text.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/canonical_json.h"
#include "base/json.h"
#include "base/json/string_scan.h"
#include "base/text.h"

namespace quilvane {
namespace {

// The list holds addresses into `object`, so it is good only while that object stays unchanged.
// Comparing as `std::string_view` orders bytes as unsigned, which puts non-ASCII keys after ASCII
// ones. Keys in an object are unique, so an unstable sort still gives one result.
std::vector<const JsonMember*> sorted_members(const JsonObject& object) {
  std::vector<const JsonMember*> members;
  members.reserve(object.size());
  for (const JsonMember& entry : object) members.push_back(&entry);
  std::ranges::sort(members, {}, [](const JsonMember* entry) { return std::string_view(entry->key()); });
  return members;
}

bool is_sorted_by_key(const JsonObject& object) {
  return std::ranges::is_sorted(object, {},
                                [](const JsonMember& entry) { return std::string_view(entry.key()); });
}

/// Calls `visit` with each member in byte order of the keys. Most objects arrive in order already (the tools
/// write many so, and a converter builds its own so) and are visited as they stand; a small one (a message,
/// a content block) sorts its members' addresses on the stack, and only a larger one pays for a list.
void for_each_in_key_order(const JsonObject& object, const auto& visit) {
  constexpr std::size_t kSmall = 8;
  if (is_sorted_by_key(object)) {
    for (const JsonMember& entry : object) visit(entry);
  } else if (object.size() <= kSmall) {
    // Left uninitialised: the transform fills one slot per member, and `end` keeps both the sort
    // and the visit off the rest.
    std::array<const JsonMember*, kSmall> members;
    const auto end =
        std::ranges::transform(object, members.begin(), [](const JsonMember& entry) { return &entry; }).out;
    std::sort(members.begin(), end, [](const JsonMember* a, const JsonMember* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (auto entry = members.begin(); entry != end; ++entry) visit(**entry);
  } else {
    for (const JsonMember* entry : sorted_members(object)) visit(*entry);
  }
}

// Expects a quote, a backslash or a control character, the bytes `copy_plain_bytes` stops at in
// `Copy` mode. Writes two or six bytes and returns the place after them.
char* write_escape(char* out, char byte) {
  *out++ = '\\';
  switch (byte) {
    case '"':
    case '\\': *out++ = byte; return out;
    case '\n': *out++ = 'n'; return out;
    case '\t': *out++ = 't'; return out;
    case '\r': *out++ = 'r'; return out;
    case '\b': *out++ = 'b'; return out;
    case '\f': *out++ = 'f'; return out;
    default: return fmt::format_to(out, "u{:04x}", static_cast<unsigned char>(byte));
  }
}

/// `Public` is `Canonical` without the private members, those whose key begins with "_", save in a schema's
/// maps of names and in a tool's own data (see `public_member_value`).
enum class Style { Compact, Canonical, Public, Pretty };

/// Collects output in a small buffer and appends it to the string in large pieces.
template <Style style>
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Without this flush, whatever came after the last full buffer would be lost.
  ~Writer() { flush(); }

  /// `members`: what the keys of the objects in the value are (for `Public`); an array hands it to its
  /// elements.
  void write(const Json& value, PublicValue members = PublicValue::Parameters) {
    using boost::json::kind;
    switch (value.kind()) {
      case kind::string: return write_string(value.get_string());
      case kind::object: return write(value.get_object(), members);
      case kind::array: return write(value.get_array(), members);
      case kind::int64: return write_integer(value.get_int64());
      case kind::uint64: return write_integer(value.get_uint64());
      case kind::double_:
        // JSON has no spelling for infinities or NaN, so they become `null`.
        return put(std::isfinite(value.get_double()) ? format_double(value.get_double()) : "null");
      case kind::bool_: return put(value.get_bool() ? "true" : "false");
      case kind::null: return put("null");
    }
  }

  void write(const JsonArray& array, PublicValue members = PublicValue::Parameters) {
    open('[');
    for (const Json& element : array) {
      // The array's iterators are pointers, so the first element is known by its address.
      begin_item(&element == array.begin());
      write(element, members);
    }
    close(']', array.empty());
  }

  void write(const JsonObject& object, PublicValue members = PublicValue::Parameters) {
    open('{');
    bool first = true;
    const auto write_member = [&](const JsonMember& entry) {
      PublicValue value = PublicValue::Parameters;
      if constexpr (style == Style::Public) {
        // Returns before `begin_item`, so a dropped member leaves no comma behind and `first`
        // stays set for the next one.
        if (members == PublicValue::Parameters && entry.key().starts_with('_')) return;
        // `Data` passes down to everything beneath it, while `Names` covers one level.
        // `{"properties":{"_id":{"_x":1}}}` keeps `_id`, which is a name there, but its value is
        // back to `Parameters`, so `_x` goes and `{"properties":{"_id":{}}}` is written.
        if (members == PublicValue::Data) {
          value = PublicValue::Data;
        } else if (members == PublicValue::Parameters) {
          value = public_member_value(entry.key(), object);
        }
      }
      begin_item(std::exchange(first, false));
      write_string(entry.key());
      put(style == Style::Pretty ? ": " : ":");
      write(entry.value(), value);
    };
    if constexpr (style == Style::Canonical || style == Style::Public) {
      for_each_in_key_order(object, write_member);
    } else {
      for (const JsonMember& entry : object) write_member(entry);
    }
    close('}', object.empty());
  }

  // Works in slices so that the worst case is sure to fit the buffer: 512 bytes of six-byte
  // escapes take 3072 of its 16384. A slice may cut a UTF-8 character in two, which does no harm,
  // since its bytes are copied unchanged and meet again in the output.
  void write_string(std::string_view text) {
    constexpr std::size_t kSlice = 512;
    constexpr std::size_t kLongestEscape = 6;
    put('"');
    for (std::size_t at = 0; at < text.size(); at += kSlice) {
      const std::string_view slice = text.substr(at, kSlice);
      char* out = make_room(slice.size() * kLongestEscape);
      const char* in = slice.data();
      const char* end = in + slice.size();
      while (true) {
        json_detail::copy_plain_bytes<json_detail::NonAscii::Copy>(in, end, out);
        if (in == end) break;
        out = write_escape(out, *in++);
      }
      // Nothing between `make_room` and here may flush, as the bytes written through `out` don't
      // count until `next_` moves.
      next_ = out;
    }
    put('"');
  }

 private:
  void write_integer(auto number) {
    // Both extremes take exactly 20 characters: -9223372036854775808 and 18446744073709551615.
    constexpr std::size_t kLongest = 20;
    char* out = make_room(kLongest);
    next_ = std::to_chars(out, out + kLongest, number).ptr;
  }

  void open(char bracket) {
    put(bracket);
    ++depth_;
  }

  void begin_item(bool first) {
    if (!first) put(',');
    break_line();
  }

  // The depth drops first, so the bracket lines up with the line that opened it. An empty
  // container stays on one line, as `[]` or `{}`.
  void close(char bracket, bool empty) {
    --depth_;
    if (!empty) break_line();
    put(bracket);
  }

  void break_line() {
    if constexpr (style == Style::Pretty) {
      // The line break and its indentation in one piece: an array of many elements takes one for each.
      const std::size_t width = 1 + 2 * static_cast<std::size_t>(depth_);
      // `make_room` can't give more than the whole buffer. From depth 8192 the width is 16385, so
      // the indentation goes out level by level.
      if (width > sizeof buffer_) {
        put('\n');
        for (int level = 0; level < depth_; ++level) put("  ");
        return;
      }
      char* out = make_room(width);
      *out = '\n';
      std::fill(out + 1, out + width, ' ');
      next_ = out + width;
    }
  }

  void put(char byte) {
    *make_room(1) = byte;
    ++next_;
  }

  void put(std::string_view token) { next_ = std::ranges::copy(token, make_room(token.size())).out; }

  // Returns room for `size` bytes in one piece, flushing first if the rest of the buffer is too
  // short. `size` must not exceed the buffer, which never grows. The caller moves `next_` itself.
  char* make_room(std::size_t size) {
    if (size > static_cast<std::size_t>(std::end(buffer_) - next_)) flush();
    return next_;
  }

  void flush() {
    out_.append(buffer_, next_ - buffer_);
    next_ = buffer_;
  }

  std::string& out_;
  int depth_ = 0;
  // The first free byte; those from `buffer_` up to here are still to be appended.
  char* next_ = buffer_;
  char buffer_[16384];
};

template <Style style>
std::string write_as(const auto& value) {
  std::string text;
  // The `Writer` is a temporary, so it flushes at the end of this statement, before `text` is
  // returned.
  Writer<style>(text).write(value);
  return text;
}

}  // namespace

// Tells how private keys are treated inside the value of member `key` of `parent`. A new name must
// go under the case of its own length, or it will never match.
PublicValue public_member_value(std::string_view key, const JsonObject& parent) {
  // The writer asks this of every member of a request, so each name is told by its length first.
  switch (key.size()) {
    case 5:
      if (key == "$defs") return PublicValue::Names;
      if (key == "input") {
        // `input` is an ordinary word elsewhere, so the block's `type` decides. It is looked up in
        // the parent, so it may stand before or after `input`.
        const Json* type = parent.if_contains("type");
        const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : "";
        if (kind == "tool_use" || kind == "server_tool_use" || kind == "mcp_tool_use")
          return PublicValue::Data;
      }
      return PublicValue::Parameters;
    case 9: return key == "arguments" ? PublicValue::Data : PublicValue::Parameters;
    case 10: return key == "properties" ? PublicValue::Names : PublicValue::Parameters;
    case 11: return key == "definitions" ? PublicValue::Names : PublicValue::Parameters;
    case 12: return key == "functionCall" ? PublicValue::Data : PublicValue::Parameters;
    case 16: return key == "functionResponse" ? PublicValue::Data : PublicValue::Parameters;
    case 17: return key == "patternProperties" ? PublicValue::Names : PublicValue::Parameters;
    default: return PublicValue::Parameters;
  }
}

std::string write_json(const Json& value) { return write_as<Style::Compact>(value); }
std::string write_json(const JsonObject& object) { return write_as<Style::Compact>(object); }
std::string write_json_pretty(const Json& value) { return write_as<Style::Pretty>(value); }
std::string to_canonical_json(const Json& value) { return write_as<Style::Canonical>(value); }
void append_canonical_json(std::string& out, const Json& value) {
  Writer<Style::Canonical>(out).write(value);
}
void append_public_canonical_json(std::string& out, const Json& value) {
  Writer<Style::Public>(out).write(value);
}

void append_json(std::string& out, const Json& value) { Writer<Style::Compact>(out).write(value); }
void append_json(std::string& out, const JsonObject& object) { Writer<Style::Compact>(out).write(object); }
// Adds the quotes and escapes the content; `text` is taken as plain text, not as JSON.
void append_json_string(std::string& out, std::string_view text) {
  Writer<Style::Compact>(out).write_string(text);
}

std::string format_double(double number) {
  const double magnitude = std::abs(number);
  // Zero has its own test because it lies below the lower bound. Fixed notation covers 1e-5 up to,
  // but not including, 1e16.
  const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  char buffer[40];
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const std::string text(buffer, std::to_chars(buffer, std::end(buffer), number, format).ptr);
  // The added `.0` keeps a whole double from reading back as an integer: 2 gives `2.0` and
  // negative zero `-0.0`.
  if (plain) return text.contains('.') ? text : text + ".0";
  const auto parts = split_once(text, "e");
  // Reading the exponent as an integer drops its padding: `1e-07` becomes `1e-7`.
  return parts ? fmt::format("{}e{}", parts->first, parse_number<int>(parts->second).value_or(0)) : text;
}

void sort_json_keys_in_place(Json& value) {
  if (JsonObject* object = value.if_object()) {
    // Children come first, so the early return for an object already in order still leaves
    // everything beneath it sorted.
    for (JsonMember& entry : *object) sort_json_keys_in_place(entry.value());
    const auto by_key = [](const JsonMember& left, const JsonMember& right) {
      return std::string_view(left.key()) < std::string_view(right.key());
    };
    if (std::ranges::is_sorted(*object, by_key)) return;
    // Using the same storage lets the values, and then the whole object, be moved; across
    // different storages Boost.JSON would copy them. The sorted addresses point into `*object`,
    // which must stay in place until the loop ends.
    JsonObject sorted(object->size(), object->storage());
    // The values move: only the keys are copied.
    for (const JsonMember* entry : sorted_members(*object))
      sorted.emplace(entry->key(), std::move(const_cast<JsonMember*>(entry)->value()));
    *object = std::move(sorted);
  } else if (JsonArray* array = value.if_array()) {
    for (Json& element : *array) sort_json_keys_in_place(element);
  }
}

Json sort_json_keys(const Json& value) {
  if (const JsonObject* object = value.if_object()) {
    JsonObject sorted(object->size());
    for (const JsonMember* entry : sorted_members(*object))
      sorted.emplace(entry->key(), sort_json_keys(entry->value()));
    return sorted;
  }
  if (const JsonArray* array = value.if_array()) {
    // Elements keep their order, which carries meaning in JSON; only objects within them are
    // rearranged.
    JsonArray sorted;
    for (const Json& element : *array) sorted.push_back(sort_json_keys(element));
    return sorted;
  }
  return value;
}

}  // namespace quilvane
