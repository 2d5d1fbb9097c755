/*
 * Reads typed values out of JSON and refuses what does not fit, applying one set of rules to two
 * inputs: text pulled through a `Lexer`, and a `Json` tree in memory. A rule such as `read_record`
 * peeks at the next value's shape, then hands a callback to `each_element` or `each_member`, which
 * brings the source to a child before the callback reads it from that same source. A false return
 * stops the walk and travels up through the nested callbacks, while the source keeps the first
 * message. `take_error` moves that message out, so it comes last, after `finish`.
 */
#include "base/json/source.h"

#include <algorithm>
#include <vector>

#include "base/json/lexer.h"
#include "base/text.h"

namespace quilvane {
namespace {

std::string describe(const Json& found) {
  using boost::json::kind;
  switch (found.kind()) {
    case kind::null: return "null";
    case kind::bool_: return fmt::format("boolean `{}`", found.get_bool());
    case kind::int64:
    case kind::uint64: return fmt::format("integer `{}`", write_json(found));
    case kind::double_: return fmt::format("floating point `{}`", write_json(found));
    case kind::string: return "string " + debug_quoted(found.get_string());
    case kind::array: return "sequence";
    case kind::object: return "map";
  }
  std::unreachable();
}

std::string count_elements(std::size_t count) {
  return count == 1 ? "1 element" : fmt::format("{} elements", count);
}

bool is_catch_all(const FieldShape& field) { return field.kind == FieldShape::Kind::OtherKeys; }

// Unused alias slots are empty views, so without the check for an empty key a member named ""
// would match a field that has a free slot.
bool answers_to(const FieldShape& field, std::string_view key) {
  return !key.empty() && (key == field.key || std::ranges::count(field.aliases, key) > 0);
}

class TextSource final : public JsonSource {
 public:
  explicit TextSource(std::string_view text) : lexer_(text) {}

  bool read_value(Json& out) override { return lexer_.read_value(out); }
  bool fail(std::string_view message) override { return lexer_.fail(message); }
  bool finish() override { return lexer_.error().empty() && lexer_.finish(); }
  std::string take_error() override { return std::move(lexer_.error()); }

 private:
  using Next = json_detail::Lexer::Next;

  // Looks at one byte only: `Other` covers numbers and booleans but also malformed input and the
  // end of the text, and `nul` still shows as `Null`. The read that follows finds the error.
  Shape peek() override {
    switch (lexer_.peek()) {
      case 'n': return Shape::Null;
      case '"': return Shape::String;
      case '[': return Shape::Array;
      case '{': return Shape::Object;
      default: return Shape::Other;
    }
  }

  bool each_element(FunctionRef<bool()> read) override {
    if (!lexer_.open()) return false;
    for (Next next = lexer_.next_element(true); next != Next::End; next = lexer_.next_element(false)) {
      if (next == Next::Failed || !read()) return false;
    }
    return true;
  }

  bool each_member(FunctionRef<bool(const std::string&)> read) override { return members(read, false); }
  bool each_variant_member(FunctionRef<bool(const std::string&)> read) override {
    return members(read, true);
  }

  // The rest of the array is still unread here, so its length is unknown and the message cannot
  // give it.
  bool fail_surplus(std::size_t) override { return fail("trailing characters"); }

  // `at_end` skips no white space itself; it relies on the `peek` that produced `found`.
  bool fail_variant_form(Shape found) override {
    return fail(found != Shape::Object && lexer_.at_end() ? "EOF while parsing a value" : "expected value");
  }

  /// A variant's key that is no string is refused for what it is, as the value it stands for would be.
  bool members(FunctionRef<bool(const std::string&)> read, bool naming_a_variant) {
    if (!lexer_.open()) return false;
    const char first = lexer_.peek();
    // `{1: null}` gives "invalid type: integer `1`, expected variant identifier". A closing brace
    // or the end of the text is left to `next_member`.
    if (naming_a_variant && first != '"' && first != '}' && !lexer_.at_end()) {
      return fail_type("variant identifier");
    }
    std::string_view key;
    for (Next next = lexer_.next_member(true, key); next != Next::End;
         next = lexer_.next_member(false, key)) {
      // The key is copied because the lexer's view lasts only until the next string, and reading
      // the member's value may read one.
      if (next == Next::Failed || !read(std::string(key))) return false;
    }
    return true;
  }

  json_detail::Lexer lexer_;
};

// Walks a tree by pointing `next_` at one child after another. Reading does not advance it, and it
// is not moved back to the container after a walk. The loops hold their own reference to the
// container, so nested walks may move `next_` freely.
class ValueSource final : public JsonSource {
 public:
  // Decides only how `fail_surplus` words its message.
  enum class Origin { Parsed, Buffered };

  ValueSource(const Json& value, Origin origin) : next_(&value), origin_(origin) {}

  bool read_value(Json& out) override {
    out = *next_;
    return true;
  }

  bool fail(std::string_view message) override {
    if (error_.empty()) error_ = message;
    return false;
  }

  bool finish() override { return error_.empty(); }
  std::string take_error() override { return std::move(error_); }

 private:
  Shape peek() override {
    if (next_->is_null()) return Shape::Null;
    if (next_->is_string()) return Shape::String;
    if (next_->is_array()) return Shape::Array;
    return next_->is_object() ? Shape::Object : Shape::Other;
  }

  bool each_element(FunctionRef<bool()> read) override {
    const JsonArray& array = next_->get_array();
    return std::ranges::all_of(array, [&](const Json& element) {
      next_ = &element;
      // Set again for each element, since a nested array overwrites it: in `[[1], 2, 3]` it is 1
      // after the first element and must be 3 again if the third is surplus.
      array_size_ = array.size();
      return read();
    });
  }

  bool each_member(FunctionRef<bool(const std::string&)> read) override {
    return std::ranges::all_of(next_->get_object(), [&](const JsonMember& entry) {
      next_ = &entry.value();
      return read(entry.key());
    });
  }

  // For three elements where two are wanted, a parsed value gives "invalid length 3, expected
  // fewer elements in array" and a buffered one "invalid length 3, expected 2 elements in
  // sequence".
  bool fail_surplus(std::size_t wanted) override {
    const std::string expected =
        origin_ == Origin::Parsed ? "fewer elements in array" : count_elements(wanted) + " in sequence";
    return fail(fmt::format("invalid length {}, expected {}", array_size_, expected));
  }

  // For an object, `next_` may already point at a member's value, so the text is fixed instead of
  // describing `*next_`.
  bool fail_variant_form(Shape found) override {
    if (found == Shape::Object) return fail("invalid value: map, expected map with a single key");
    return fail_type("string or map");
  }

  const Json* next_;
  Origin origin_;
  std::size_t array_size_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<JsonSource> json_text_source(std::string_view text) {
  return std::make_unique<TextSource>(text);
}

std::unique_ptr<JsonSource> json_value_source(const Json& value) {
  return std::make_unique<ValueSource>(value, ValueSource::Origin::Parsed);
}

bool JsonSource::fail_type(const Json& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// Reads the value in order to describe it. If that read fails, its own message stands and no type
// error is added.
bool JsonSource::fail_type(std::string_view expected) {
  Json found;
  return read_value(found) && fail_type(found, expected);
}

bool JsonSource::fail_unknown_variant(std::string_view name, std::span<const std::string_view> known) {
  // The format strings supply the outermost backquotes and the separators the inner ones: "`a` or
  // `b`" for two names, "one of `a`, `b`, `c`" for three.
  const std::string expected = known.size() <= 2 ? fmt::format("`{}`", join(known, "` or `"))
                                                 : fmt::format("one of `{}`", join(known, "`, `"));
  return fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

bool JsonSource::read_string(std::string& out, std::string_view expected) {
  Json value;
  if (!read_value(value)) return false;
  if (!value.is_string()) return fail_type(value, expected);
  out = value.get_string();
  return true;
}

bool JsonSource::read_bool(bool& out) {
  Json value;
  if (!read_value(value)) return false;
  if (!value.is_bool()) return fail_type(value, "a boolean");
  out = value.get_bool();
  return true;
}

// Integers are accepted too; those beyond 2^53 in size may be rounded.
bool JsonSource::read_double(double& out) {
  Json value;
  if (!read_value(value)) return false;
  if (!value.is_number()) return fail_type(value, "f64");
  out = value.to_number<double>();
  return true;
}

bool JsonSource::read_integer(bool is_signed, int width, std::uint64_t& bits) {
  Json value;
  if (!read_value(value)) return false;
  const auto expected = [&] { return fmt::format("{}{}", is_signed ? 'i' : 'u', width); };
  if (!value.is_int64() && !value.is_uint64()) return fail_type(value, expected());

  // 128 bits hold both 64-bit ranges and the limits on either side. For width 8 the limit is 128
  // when signed, allowing -128 to 127, and 256 when unsigned, allowing 0 to 255.
  const __int128 number = value.is_int64() ? __int128{value.get_int64()} : __int128{value.get_uint64()};
  const __int128 limit = __int128{1} << (is_signed ? width - 1 : width);
  if (number >= limit || number < (is_signed ? -limit : 0)) {
    return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected()));
  }
  // Negative numbers arrive sign-extended to 64 bits, so -1 sets every bit whatever the width.
  bits = static_cast<std::uint64_t>(number);
  return true;
}

// False means either that the value is not null, with nothing taken or recorded, or that a literal
// starting with `n` was malformed, with a message recorded.
bool JsonSource::skip_null() {
  Json null;
  return peek() == Shape::Null && read_value(null);
}

bool JsonSource::read_list(FunctionRef<bool()> read_element) {
  return peek() == Shape::Array ? each_element(read_element) : fail_type("a sequence");
}

bool JsonSource::read_map(FunctionRef<bool(const std::string&)> read_entry) {
  return peek() == Shape::Object ? each_member(read_entry) : fail_type("a map");
}

bool JsonSource::read_pair(FunctionRef<bool()> read_first, FunctionRef<bool()> read_second) {
  if (peek() != Shape::Array) return fail_type("a tuple of size 2");
  std::size_t count = 0;
  const bool read = each_element([&] {
    ++count;
    return count == 1 ? read_first() : count == 2 ? read_second() : fail_surplus(2);
  });
  return read && (count == 2 || fail(fmt::format("invalid length {}, expected a tuple of size 2", count)));
}

bool JsonSource::read_variant_name(std::string& name) {
  const Shape shape = peek();
  if (shape == Shape::String) return read_string(name);
  if (shape != Shape::Object) return fail_variant_form(shape);
  bool named = false;
  const bool read = each_variant_member([&](const std::string& key) {
    // A second member is refused before its value is read; an empty object leaves `named` false
    // and is refused after the walk.
    if (std::exchange(named, true)) return fail_variant_form(shape);
    name = key;
    return skip_null() || fail_type("unit");
  });
  return read && (named || fail_variant_form(shape));
}

// The outer source has moved past the value even when `read` refuses it, so a message passed on
// from here gets the outer source's position after that value. `read` must not keep the buffered
// source, which dies on return.
bool JsonSource::read_buffered(FunctionRef<bool(JsonSource&)> read) {
  Json value;
  if (!read_value(value)) return false;
  ValueSource buffered(value, ValueSource::Origin::Buffered);
  return read(buffered) || fail(buffered.take_error());
}

bool JsonSource::read_record(std::string_view name, std::span<const FieldShape> fields,
                             ReadField read_field) {
  const Shape shape = peek();
  if (shape == Shape::Object) return read_fields_by_key(fields, read_field);
  // Array elements carry no keys, so a record that collects other keys can be read from an object
  // only.
  if (shape == Shape::Array && std::ranges::none_of(fields, is_catch_all)) {
    return read_fields_in_order(name, fields, read_field);
  }
  return fail_type(fmt::format("struct {}", name));
}

bool JsonSource::read_fields_by_key(std::span<const FieldShape> fields, ReadField read_field) {
  const auto catch_all = std::ranges::find_if(fields, is_catch_all);
  std::vector<bool> filled(fields.size());
  const bool read = each_member([&](const std::string& key) {
    const auto field =
        std::ranges::find_if(fields, [&](const FieldShape& each) { return answers_to(each, key); });
    if (field == fields.end()) {
      Json ignored;
      // An unknown member's value must be read even when ignored, or the lexer would not reach the
      // next member. The catch-all is called once per unknown key and is not tracked in `filled`.
      return catch_all == fields.end() ? read_value(ignored) : read_field(catch_all - fields.begin(), key);
    }
    const std::size_t index = field - fields.begin();
    // A key and its aliases share one index, so giving both counts as a duplicate, reported under
    // the main key.
    if (filled[index]) return fail(fmt::format("duplicate field `{}`", field->key));
    filled[index] = true;
    return read_field(index, key);
  });
  if (!read) return false;

  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (!filled[index] && fields[index].kind == FieldShape::Kind::Required) {
      return fail(fmt::format("missing field `{}`", fields[index].key));
    }
  }
  return true;
}

bool JsonSource::read_fields_in_order(std::string_view name, std::span<const FieldShape> fields,
                                      ReadField read_field) {
  std::size_t index = 0;
  if (!each_element([&] { return index < fields.size() ? read_field(index++, {}) : fail_surplus(index); })) {
    return false;
  }
  for (; index < fields.size(); ++index) {
    // Stricter than reading by key: an `Optional` field may not be left off here. With required,
    // optional and defaulted fields in that order, `[1]` is refused with "invalid length 1" while
    // `[1, 2]` passes, and `read_field` is not called for the third.
    if (fields[index].kind != FieldShape::Kind::Defaulted) {
      return fail(fmt::format("invalid length {}, expected struct {} with {}", index, name,
                              count_elements(fields.size())));
    }
  }
  return true;
}

void put_field(JsonObject& object, const FieldShape& field, Json value) {
  if (!is_catch_all(field)) {
    object[field.key] = std::move(value);
    return;
  }
  // The catch-all's entries become members of the record itself, mirroring `read_fields_by_key`.
  // An entry whose key is already in `object` replaces that value.
  for (JsonMember& entry : ensure_object(value)) object[entry.key()] = std::move(entry.value());
}

}  // namespace quilvane
