// The shapes of a command's arguments and answer as TypeScript types, worked out from its handler's
// parameters and return type, so that the window's types of the commands are written from the table itself
// (`quilvane-command-table`). A record becomes a named interface of its members; a type read by a codec of
// its own, which the window cannot know, is `unknown`.
#pragma once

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

/// The named interfaces met while describing, in the order they were first met.
class Types {
 public:
  template <class T>
  std::string record();

  /// `export interface Name { ... }` for each record, one to a line.
  std::string declarations() const;

 private:
  std::string unique_name(std::string_view wanted);

  std::map<std::type_index, std::string> names_;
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
  } else if constexpr (JsonMap<B>) {
    return "Record<string, " + ts<typename B::mapped_type>(types) + ">";
  } else if constexpr (JsonList<B>) {
    return element(ts<typename B::value_type>(types)) + "[]";
  } else {
    return "unknown";
  }
}

template <class Owner, class Member>
std::string member_line(Types& types, const Field<Owner, Member>& field) {
  using Kind = FieldShape::Kind;
  if (field.shape.kind == Kind::OtherKeys) return "[key: string]: unknown";
  // A member that may be missing from what is read or written is optional to the window.
  const bool optional = field.shape.kind != Kind::Required || field.omitted != nullptr;
  return key_text(field.shape.key) + (optional ? "?: " : ": ") + ts<Member>(types);
}

template <class T>
std::string Types::record() {
  const std::type_index key(typeid(T));
  if (const auto found = names_.find(key); found != names_.end()) return found->second;
  const std::string name = unique_name(T::fields.name);
  names_.emplace(key, name);
  const std::size_t at = bodies_.size();
  bodies_.emplace_back(name, "");
  std::string body;
  std::apply(
      [&](const auto&... field) { ((body += (body.empty() ? "" : "; ") + member_line(*this, field)), ...); },
      T::fields.members);
  bodies_[at].second = std::move(body);
  return name;
}

/// `{ key: T; other?: U | null }` for the handler's parameters that are read from the call's arguments.
template <class Params>
struct Arguments;
template <class... P>
struct Arguments<std::tuple<P...>> {
  static std::string describe(Types& types, std::span<const std::string_view> keys) {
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
    return out.empty() ? "{}" : "{ " + out + " }";
  }
};

}  // namespace quilvane::command_shapes
