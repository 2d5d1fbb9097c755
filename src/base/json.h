// The JSON value, its text forms, and a forgiving way to look into one.
//
// Values are Boost.JSON's: members keep their order and integers stay apart from doubles. Text is read and
// written only here. Three things to know about Boost's types:
//   - `Json value{other}` makes a one-element array. Initialise with `=` or parentheses.
//   - `as_string()`, `at()` and their kin throw. Look into outside input through `JsonView`.
//   - `erase` reorders an object. Use `remove_member`.
// Build with `JsonObject{{"type", "text"}, {"text", std::move(text)}}` and `JsonArray{...}`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace quilvane {

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;
using JsonMember = boost::json::key_value_pair;

/// What reading JSON gives; the error is the reader's message, for the caller to put behind its own context.
template <class T>
using JsonResult = Result<T, std::string>;

/// Reads one document, nested at most 128 deep. A key given twice keeps its first place and its last value.
JsonResult<Json> parse_json(std::string_view text);
/// Reads the data of one streamed event: as `parse_json`, except that a lone UTF-16 half in a `\u` escape
/// reads as U+FFFD, since a stream may send the two halves of a character in two events. With
/// `refuse_repeated_keys`, an object that gives a key twice is refused.
JsonResult<Json> parse_event_json(std::string_view text, bool refuse_repeated_keys = false);
/// The same as `parse_json`, the value and all within it made in `storage`'s memory.
JsonResult<Json> parse_json(std::string_view text, boost::json::storage_ptr storage);
/// Memory for one document read from `text_size` bytes and the few changes made to it: taken in large
/// blocks, never given back a piece at a time, and freed at once when the last value made in it goes (a
/// copy of a part made by copying a value lives there too and holds it).
boost::json::storage_ptr document_storage(std::size_t text_size);
/// Makes `target` the value `source` is, in the memory `source` lives in. An assignment would copy the whole
/// value into `target`'s memory when the two differ.
void replace_value(Json& target, Json&& source);

/// Compact text.
std::string write_json(const Json& value);
std::string write_json(const JsonObject& object);
void append_json(std::string& out, const Json& value);
void append_json(std::string& out, const JsonObject& object);
/// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
/// Indented by two blanks, without a final line break.
std::string write_json_pretty(const Json& value);
/// The shortest text that reads back as the same double; a whole number keeps its ".0".
std::string format_double(double number);

/// A copy with the members of every object in byte order of their keys.
Json sort_json_keys(const Json& value);
/// The same order made in place, the values moved rather than copied.
void sort_json_keys_in_place(Json& value);
/// Compact text with sorted keys: the same value always gives the same bytes.
std::string to_canonical_json(const Json& value);

/// A look at a value that may be missing or of another kind than hoped; no step ever fails.
/// `JsonView(body)["usage"]["input_tokens"].u64().value_or(0)`. The value must outlive the view.
class JsonView {
 public:
  JsonView() = default;
  JsonView(const Json& value) : value_(&value) {}
  JsonView(const Json* value) : value_(value) {}
  JsonView(Json&&) = delete;

  JsonView operator[](std::string_view key) const;
  JsonView operator[](std::size_t index) const;

  /// Whether there is a value at all; null counts as one.
  bool exists() const { return value_ != nullptr; }
  /// Whether there is a value other than null.
  bool has_value() const { return value_ && !value_->is_null(); }
  bool is_null() const { return value_ && value_->is_null(); }
  bool is_string() const { return value_ && value_->is_string(); }
  bool is_number() const { return value_ && value_->is_number(); }
  bool is_array() const { return value_ && value_->is_array(); }
  bool is_object() const { return value_ && value_->is_object(); }
  bool is_true() const { return boolean() == true; }

  std::optional<std::string_view> string() const;
  /// The string, or the empty text for anything else.
  std::string_view text() const { return string().value_or(""); }
  std::optional<bool> boolean() const;
  /// Integers that fit; never a double.
  std::optional<std::int64_t> i64() const;
  std::optional<std::uint64_t> u64() const;
  /// Any number.
  std::optional<double> f64() const;

  const Json* get() const { return value_; }
  const JsonObject* object() const { return value_ ? value_->if_object() : nullptr; }
  const JsonArray* array() const { return value_ ? value_->if_array() : nullptr; }
  /// The elements of an array; none for anything else.
  std::span<const Json> items() const;
  /// The members of an object; none for anything else.
  std::span<const JsonMember> members() const;
  /// A copy of the value; null when it is missing.
  Json copy() const { return value_ ? *value_ : Json(); }

  /// This view when it exists, else `other`.
  JsonView or_else(JsonView other) const { return value_ ? *this : other; }

  /// Whether the value is this string.
  friend bool operator==(JsonView view, std::string_view text) { return view.string() == text; }

 private:
  const Json* value_ = nullptr;
};

/// `JsonView(value)[key]`, also for a bare object.
inline JsonView member(JsonView value, std::string_view key) { return value[key]; }
inline JsonView member(const JsonObject& object, std::string_view key) { return object.if_contains(key); }

/// A member to change, or null when `value` is no object, lacks the key, or holds another kind there.
Json* find_member(Json& value, std::string_view key);
JsonObject* find_object(Json& value, std::string_view key);
JsonArray* find_array(Json& value, std::string_view key);

/// Takes a member out, keeping the order of the others.
std::optional<Json> remove_member(JsonObject& object, std::string_view key);
std::optional<Json> remove_member(Json& value, std::string_view key);

/// The value as an object (array), replaced by an empty one first when it is anything else.
/// `ensure_object(settings["env"])["KEY"] = key;`
JsonObject& ensure_object(Json& value);
JsonArray& ensure_array(Json& value);

}  // namespace quilvane
