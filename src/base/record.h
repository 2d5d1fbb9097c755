// Records: structs that list their JSON members once. Reading, writing and the error texts follow from the
// list.
//
//   struct CustomEndpoint {
//     std::string url;
//     std::int64_t added_at = 0;
//     std::optional<std::int64_t> last_used;
//
//     static constexpr auto fields = record("CustomEndpoint",
//                                           required("url", &CustomEndpoint::url),
//                                           required("addedAt", &CustomEndpoint::added_at),
//                                           optional("lastUsed", &CustomEndpoint::last_used).omit_none());
//   };
//
//   enum class Mode { Direct, Proxy };
//   constexpr auto enum_names(Mode) { return std::to_array<EnumName<Mode>>({{Mode::Direct, "direct"}, ...});
//   }
//
// A member may be a text, bool, integer, double, `Json`, `JsonObject`, record or named enumeration, or an
// optional, vector, set, pair or text-keyed map of these. Any other type specialises `Codec`. A `Json` member
// of a known shape says so for the window's types, unchecked: `required("apps",
// &Skill::apps).holds<SkillApps>()`.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/json/source.h"
#include "base/ordered_map.h"

namespace quilvane {

/// How a type is read and written: `static bool read(JsonSource&, T&)` and `static Json write(const T&)`.
template <class T>
struct Codec;

template <class T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

/// Reads a `T` that makes up the whole source.
template <class T>
JsonResult<T> read_json_as(JsonSource& source) {
  T value{};
  if (!Codec<T>::read(source, value) || !source.finish()) return fail(source.take_error());
  return value;
}

/// Reads a `T` from a parsed value.
template <class T>
JsonResult<T> from_json(const Json& value) {
  return read_json_as<T>(*json_value_source(value));
}

/// Reads a `T` from text. Unlike `from_json` this sees a key given twice, and its messages name line and
/// column.
template <class T>
JsonResult<T> from_json_text(std::string_view text) {
  return read_json_as<T>(*json_text_source(text));
}

// ---- Listing the members

/// `Shown` is what the window is told the member holds: the member's own type, unless `holds` names another.
template <class Owner, class Member, class Shown = Member>
struct Field {
  FieldShape shape;
  Member Owner::* member;
  bool (*omitted)(const Member&) = nullptr;
  /// Left out only when empty (`omit_none`), so never written as null.
  bool omits_none = false;

  /// Also read under another key (at most two).
  constexpr Field alias(std::string_view key) const {
    Field field = *this;
    field.shape.aliases[shape.aliases[0].empty() ? 0 : 1] = key;
    return field;
  }
  /// Left out of the written object when the test holds.
  constexpr Field omit_if(bool (*test)(const Member&)) const { return {shape, member, test}; }
  constexpr Field omit_none() const {
    return {shape, member, [](const Member& value) { return !value.has_value(); }, true};
  }
  constexpr Field omit_empty() const {
    return omit_if([](const Member& value) { return value.empty(); });
  }
  /// A `Json` member whose value has the shape a `T` is written in, as the window's types describe it. It is
  /// read and written as the JSON it is, unchecked.
  template <class T>
  constexpr Field<Owner, Member, T> holds() const {
    return {shape, member, omitted, omits_none};
  }
};

/// Must be present.
template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view key, Member Owner::* member) {
  return {{key, FieldShape::Kind::Required}, member};
}

/// Empty when the key is missing or null. Written as null unless `omit_none` is added.
template <class Owner, class Member>
constexpr Field<Owner, std::optional<Member>> optional(std::string_view key,
                                                       std::optional<Member> Owner::* member) {
  return {{key, FieldShape::Kind::Optional}, member};
}

/// Keeps the member's initialiser when the key is missing. Null is refused unless the member is an optional.
template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(std::string_view key, Member Owner::* member) {
  return {{key, FieldShape::Kind::Defaulted}, member};
}

/// A `JsonObject` or map that takes every key the record does not name; they are written back in its place.
template <class Owner, class Member>
constexpr Field<Owner, Member> other_keys(Member Owner::* member) {
  return {{"", FieldShape::Kind::OtherKeys}, member};
}

template <class... Fields>
struct Record {
  std::string_view name;
  std::array<FieldShape, sizeof...(Fields)> shapes;
  std::tuple<Fields...> members;
};

/// `name` is what error messages call the record.
template <class... Fields>
constexpr Record<Fields...> record(std::string_view name, Fields... fields) {
  return {name, {fields.shape...}, {fields...}};
}

template <class Enum>
struct EnumName {
  Enum value;
  std::string_view name;
};

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T value) { enum_names(value); };

/// The first name listed for a value; further ones are accepted when reading.
template <NamedEnum Enum>
constexpr std::string_view enum_name(Enum value) {
  for (const auto& entry : enum_names(value)) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

template <NamedEnum Enum>
constexpr std::optional<Enum> enum_from_name(std::string_view name) {
  for (const auto& entry : enum_names(Enum{})) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// ---- Codecs

template <>
struct Codec<Json> {
  static bool read(JsonSource& source, Json& out) { return source.read_value(out); }
  static Json write(const Json& value) { return value; }
};

template <>
struct Codec<std::string> {
  static bool read(JsonSource& source, std::string& out) { return source.read_string(out); }
  static Json write(const std::string& text) { return Json(text); }
};

template <>
struct Codec<std::string_view> {
  static Json write(std::string_view text) { return Json(text); }
};

template <>
struct Codec<Path> {
  static Json write(const Path& path) { return Json(path_text(path)); }
};

template <>
struct Codec<bool> {
  static bool read(JsonSource& source, bool& out) { return source.read_bool(out); }
  static Json write(bool flag) { return flag; }
};

template <>
struct Codec<double> {
  static bool read(JsonSource& source, double& out) { return source.read_double(out); }
  static Json write(double number) { return number; }
};

/// Written through its shortest decimal text, so 99.5f stays 99.5 rather than 99.5000000002.
template <>
struct Codec<float> {
  static bool read(JsonSource& source, float& out) {
    double wide = 0;
    if (!source.read_double(wide)) return false;
    out = static_cast<float>(wide);
    return true;
  }
  static Json write(float number) {
    // JSON has no infinities and no NaN.
    if (!std::isfinite(number)) return Json();
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), number);
    double wide = number;
    std::from_chars(text, written.ptr, wide);
    return wide;
  }
};

template <std::integral Integer>
struct Codec<Integer> {
  static bool read(JsonSource& source, Integer& out) {
    std::uint64_t bits = 0;
    if (!source.read_integer(std::is_signed_v<Integer>, sizeof(Integer) * 8, bits)) return false;
    out = static_cast<Integer>(bits);
    return true;
  }
  static Json write(Integer number) { return number; }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(JsonSource& source, std::optional<T>& out) {
    out.reset();
    return source.skip_null() || Codec<T>::read(source, out.emplace());
  }
  static Json write(const std::optional<T>& value) { return value ? to_json(*value) : Json(); }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(JsonSource& source, std::pair<A, B>& out) {
    return source.read_pair([&] { return Codec<A>::read(source, out.first); },
                            [&] { return Codec<B>::read(source, out.second); });
  }
  static Json write(const std::pair<A, B>& pair) {
    JsonArray array;
    array.push_back(to_json(pair.first));
    array.push_back(to_json(pair.second));
    return array;
  }
};

template <class T>
concept JsonMap = requires { typename T::mapped_type; };

template <class T>
concept JsonList = !JsonMap<T> && requires(T list, T::value_type item) { list.insert(list.end(), item); };

template <JsonList List>
struct Codec<List> {
  static bool read(JsonSource& source, List& out) {
    out.clear();
    return source.read_list([&] {
      typename List::value_type item{};
      if (!Codec<typename List::value_type>::read(source, item)) return false;
      out.insert(out.end(), std::move(item));
      return true;
    });
  }
  static Json write(const List& list) {
    JsonArray array;
    array.reserve(list.size());
    for (const auto& item : list) array.push_back(to_json(item));
    return array;
  }
};

template <JsonMap Map>
struct Codec<Map> {
  using Value = Map::mapped_type;

  static bool read(JsonSource& source, Map& out) {
    out.clear();
    return source.read_map([&](const std::string& key) { return read_entry(source, key, out); });
  }
  static bool read_entry(JsonSource& source, const std::string& key, Map& out) {
    Value value{};
    if (!Codec<Value>::read(source, value)) return false;
    out[key] = std::move(value);
    return true;
  }
  static Json write(const Map& map) {
    JsonObject object;
    for (const auto& [key, value] : map) object[key] = to_json<Value>(value);
    return object;
  }
};

template <NamedEnum Enum>
struct Codec<Enum> {
  static bool read(JsonSource& source, Enum& out) {
    std::string name;
    if (!source.read_variant_name(name)) return false;
    if (const std::optional<Enum> value = enum_from_name<Enum>(name)) {
      out = *value;
      return true;
    }
    std::vector<std::string_view> known;
    for (const auto& entry : enum_names(Enum{})) known.push_back(entry.name);
    return source.fail_unknown_variant(name, known);
  }
  static Json write(Enum value) { return Json(enum_name(value)); }
};

template <class T>
  requires requires { T::fields.shapes; }
struct Codec<T> {
  static bool read(JsonSource& source, T& out) {
    return source.read_record(
        T::fields.name, T::fields.shapes, [&](std::size_t index, const std::string& key) {
          return read_field_at(index, source, key, out, std::make_index_sequence<T::fields.shapes.size()>());
        });
  }

  static Json write(const T& value) {
    JsonObject object;
    std::apply([&](const auto&... field) { (write_field(field, value, object), ...); }, T::fields.members);
    return object;
  }

 private:
  template <std::size_t... kIndex>
  static bool read_field_at(std::size_t index, JsonSource& source, const std::string& key, T& out,
                            std::index_sequence<kIndex...>) {
    return ((index == kIndex && read_field(std::get<kIndex>(T::fields.members), source, key, out)) || ...);
  }

  template <class Owner, class Member, class Shown>
  static bool read_field(const Field<Owner, Member, Shown>& field, JsonSource& source, const std::string& key,
                         T& out) {
    if constexpr (JsonMap<Member>) {
      if (field.shape.kind == FieldShape::Kind::OtherKeys) {
        return source.read_buffered([&](JsonSource& buffered) {
          return Codec<Member>::read_entry(buffered, key, out.*field.member);
        });
      }
    }
    return Codec<Member>::read(source, out.*field.member);
  }

  template <class Owner, class Member, class Shown>
  static void write_field(const Field<Owner, Member, Shown>& field, const T& value, JsonObject& object) {
    const Member& held = value.*field.member;
    if (!field.omitted || !field.omitted(held)) put_field(object, field.shape, to_json(held));
  }
};

}  // namespace quilvane
