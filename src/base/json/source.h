// What a `Codec` reads from: JSON text or a parsed value. The reading rules and their messages live here.
#pragma once

#include <array>
#include <memory>

#include "base/function_ref.h"
#include "base/json.h"

namespace quilvane {

/// One member of a record, as far as the reading rules care.
struct FieldShape {
  enum class Kind { Required, Optional, Defaulted, OtherKeys };

  std::string_view key;
  Kind kind;
  std::array<std::string_view, 2> aliases{};
};

/// Each `read_` takes the next value and answers false when it is refused; the first message is kept.
class JsonSource {
 public:
  virtual ~JsonSource() = default;

  virtual bool read_value(Json& out) = 0;
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_double(double& out);
  bool read_integer(bool is_signed, int width, std::uint64_t& bits);
  /// Takes the next value if it is null.
  bool skip_null();
  bool read_list(FunctionRef<bool()> read_element);
  bool read_pair(FunctionRef<bool()> read_first, FunctionRef<bool()> read_second);
  bool read_map(FunctionRef<bool(const std::string& key)> read_entry);
  /// An enumeration's name: a string, or the key of a one-member object holding null.
  bool read_variant_name(std::string& name);
  /// A record, from an object or from an array of its fields in order.
  bool read_record(std::string_view name, std::span<const FieldShape> fields,
                   FunctionRef<bool(std::size_t index, const std::string& key)> read_field);
  /// Takes the next value whole and lets `read` read from that.
  bool read_buffered(FunctionRef<bool(JsonSource&)> read);

  /// Refuses the input with a message. Always false.
  virtual bool fail(std::string_view message) = 0;
  bool fail_unknown_variant(std::string_view name, std::span<const std::string_view> known);

  /// Checks that nothing follows the value that was read.
  virtual bool finish() = 0;
  virtual std::string take_error() = 0;

 protected:
  enum class Shape { Null, String, Array, Object, Other };
  using ReadField = FunctionRef<bool(std::size_t, const std::string&)>;

  virtual Shape peek() = 0;
  /// Calls back once for each element of the array that `peek` showed; each call must read that element.
  virtual bool each_element(FunctionRef<bool()> read) = 0;
  virtual bool each_member(FunctionRef<bool(const std::string&)> read) = 0;
  /// As `each_member`, for the object form of an enumeration, whose key names the value.
  virtual bool each_variant_member(FunctionRef<bool(const std::string&)> read) { return each_member(read); }
  virtual bool fail_surplus(std::size_t wanted) = 0;
  /// Refuses something that is neither form of an enumeration.
  virtual bool fail_variant_form(Shape found) = 0;

  /// Refuses the next value for its kind.
  bool fail_type(std::string_view expected);

 private:
  bool fail_type(const Json& found, std::string_view expected);
  bool read_fields_by_key(std::span<const FieldShape> fields, ReadField read_field);
  bool read_fields_in_order(std::string_view name, std::span<const FieldShape> fields, ReadField read_field);
};

/// The argument must outlive the source.
std::unique_ptr<JsonSource> json_text_source(std::string_view text);
std::unique_ptr<JsonSource> json_value_source(const Json& value);

/// Adds a written field to its record's object.
void put_field(JsonObject& object, const FieldShape& field, Json value);

}  // namespace quilvane
