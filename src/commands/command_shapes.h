// The shapes of a command's arguments and answer as TypeScript types, worked out from its handler's
// parameters and return type, so that the window's types of the commands are written from the table itself
// (`quilvane-command-table`). A record becomes a named interface of its members; a type read by a codec of
// its own, which the window cannot know, is `unknown`, as is a `Json` member that does not say what it holds.
//
// A record is described as the core writes it (every member it always writes is there, a member it leaves out
// when empty is never null) and, where that differs, as the core reads it under the name with "Sent": what
// the window may leave out or send as null.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/record.h"

namespace quilvane::command_shapes {

/// Which way a value crosses the bridge.
enum class Way { Written, Read };

/// The named interfaces met while describing, in the order they were first met.
class Types {
 public:
  /// How records are described now: arguments as the core reads them, answers as it writes them.
  Way way = Way::Written;

  template <class T>
  std::string record();
  /// A record of one value for each of some tools, keyed by the tools' ids (`KeyedAppFlags`, `KeyedAppMap`).
  template <class T>
  std::string keyed();

  /// `export interface Name { ... }` for each record, one to a line.
  std::string declarations() const;

 private:
  std::string unique_name(std::string_view wanted);
  /// The name of a record's read form: its written form's where the two are the same.
  template <class T, class Body>
  std::string named(std::string_view wanted, Body body);

  std::map<std::pair<std::type_index, Way>, std::string> names_;
  std::set<std::string> used_;
  std::vector<std::pair<std::string, std::string>> bodies_;
};

template <class T>
struct IsOptionalType : std::false_type {};
template <class T>
struct IsOptionalType<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsTaskType : std::false_type {};
template <class T>
struct IsTaskType<Task<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsResultType : std::false_type {};
template <class T, class E>
struct IsResultType<std::expected<T, E>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsPairType : std::false_type {};
template <class A, class B>
struct IsPairType<std::pair<A, B>> : std::true_type {
  using First = A;
  using Second = B;
};

std::string quoted(std::string_view text);
/// A member's key: bare where it can be, else quoted.
std::string key_text(std::string_view key);
/// A union or nullable type, bracketed where it is the element of an array.
std::string element(std::string type);

template <class T>
std::string ts(Types& types) {
  using B = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<B>) {
    return "null";
  } else if constexpr (IsResultType<B>::value) {
    return ts<typename IsResultType<B>::Value>(types);
  } else if constexpr (IsTaskType<B>::value) {
    return ts<typename IsTaskType<B>::Inner>(types);
  } else if constexpr (std::is_same_v<B, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<B, std::string> || std::is_same_v<B, std::string_view> ||
                       std::is_same_v<B, std::filesystem::path>) {
    return "string";
  } else if constexpr (std::is_arithmetic_v<B>) {
    return "number";
  } else if constexpr (std::is_same_v<B, Json>) {
    return "unknown";
  } else if constexpr (std::is_same_v<B, JsonObject>) {
    return "Record<string, unknown>";
  } else if constexpr (std::is_same_v<B, JsonArray>) {
    return "unknown[]";
  } else if constexpr (IsOptionalType<B>::value) {
    return ts<typename IsOptionalType<B>::Inner>(types) + " | null";
  } else if constexpr (IsPairType<B>::value) {
    return "[" + ts<typename IsPairType<B>::First>(types) + ", " + ts<typename IsPairType<B>::Second>(types) +
           "]";
  } else if constexpr (NamedEnum<B>) {
    std::string out;
    std::set<std::string_view> seen;
    for (const auto& entry : enum_names(B{})) {
      if (!seen.insert(entry.name).second) continue;
      if (!out.empty()) out += " | ";
      out += quoted(entry.name);
    }
    return out.empty() ? "string" : out;
  } else if constexpr (requires { B::fields.shapes; }) {
    return types.template record<B>();
  } else if constexpr (requires { B::keys().shapes(); }) {
    return types.template keyed<B>();
  } else if constexpr (JsonMap<B>) {
    return "Record<string, " + ts<typename B::mapped_type>(types) + ">";
  } else if constexpr (JsonList<B>) {
    return element(ts<typename B::value_type>(types)) + "[]";
  } else {
    return "unknown";
  }
}

template <class Owner, class Member, class Shown>
std::string member_line(Types& types, const Field<Owner, Member, Shown>& field) {
  using Kind = FieldShape::Kind;
  if (field.shape.kind == Kind::OtherKeys) return "[key: string]: unknown";
  const std::string key = key_text(field.shape.key);
  if (types.way == Way::Read) {
    // A member that may be missing from what is read is optional to the window.
    const bool optional = field.shape.kind != Kind::Required || field.omitted != nullptr;
    return key + (optional ? "?: " : ": ") + ts<Shown>(types);
  }
  // Every member is written but the ones left out when empty, and those left out when none are never null.
  if constexpr (IsOptionalType<Shown>::value) {
    if (field.omits_none) return key + "?: " + ts<typename IsOptionalType<Shown>::Inner>(types);
  }
  return key + (field.omitted != nullptr ? "?: " : ": ") + ts<Shown>(types);
}

template <class T, class Body>
std::string Types::named(std::string_view wanted, Body body) {
  const std::type_index type(typeid(T));
  if (const auto found = names_.find({type, way}); found != names_.end()) return found->second;
  if (way == Way::Read) {
    way = Way::Written;
    const std::string written = named<T>(wanted, body);
    way = Way::Read;
    std::string read = body();
    const auto same = std::ranges::find(bodies_, written, &std::pair<std::string, std::string>::first);
    if (same != bodies_.end() && same->second == read) return names_[{type, way}] = written;
    const std::string name = unique_name(std::string(wanted) + "Sent");
    bodies_.emplace_back(name, std::move(read));
    return names_[{type, way}] = name;
  }
  const std::string name = unique_name(wanted);
  names_.emplace(std::pair(type, way), name);
  const std::size_t at = bodies_.size();
  bodies_.emplace_back(name, "");
  std::string described = body();
  bodies_[at].second = std::move(described);
  return name;
}

template <class T>
std::string Types::record() {
  return named<T>(T::fields.name, [this] {
    std::string body;
    std::apply(
        [&](const auto&... field) {
          ((body += (body.empty() ? "" : "; ") + member_line(*this, field)), ...);
        },
        T::fields.members);
    return body;
  });
}

template <class T>
std::string Types::keyed() {
  const auto& keys = T::keys();
  return named<T>(keys.name, [this, &keys] {
    const std::string value = ts<typename Codec<T>::Value>(*this);
    std::string body;
    for (const FieldShape& shape : keys.shapes()) {
      const bool optional = keys.omit_empty || (way == Way::Read && shape.kind != FieldShape::Kind::Required);
      body += (body.empty() ? "" : "; ") + key_text(shape.key) + (optional ? "?: " : ": ") + value;
    }
    return body;
  });
}

/// `{ key: T; other?: U | null }` for the handler's parameters that are read from the call's arguments.
template <class Params>
struct Arguments;
template <class... P>
struct Arguments<std::tuple<P...>> {
  static std::string describe(Types& types, std::span<const std::string_view> keys) {
    types.way = Way::Read;
    std::string out;
    std::size_t next = 0;
    const auto one = [&]<class Param>() {
      if constexpr (!(std::is_lvalue_reference_v<Param> &&
                      !std::is_const_v<std::remove_reference_t<Param>>)) {
        using Bare = std::remove_cvref_t<Param>;
        const std::string_view key = keys[next++];
        out += (out.empty() ? "" : "; ") + key_text(key) + (IsOptionalType<Bare>::value ? "?: " : ": ") +
               ts<Bare>(types);
      }
    };
    (one.template operator()<P>(), ...);
    types.way = Way::Written;
    return out.empty() ? "{}" : "{ " + out + " }";
  }
};

}  // namespace quilvane::command_shapes
