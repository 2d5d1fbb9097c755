// Values held once for each tool, in a small fixed array indexed by `AppType`, and the codec that stores them
// as an object keyed by the tools' ids: `{"claude":true,"codex":false,…}`.
//
//   const AppKeys& mcp_app_keys();               // which tools have a key, in which order
//   using McpApps = KeyedAppFlags<mcp_app_keys>;  // reads and writes exactly those keys
//
// A record names its keys once; the tools come from the tool table, so a new tool needs no new member.
#pragma once

#include <array>
#include <initializer_list>
#include <span>

#include "base/record.h"
#include "model/app_type.h"

namespace quilvane {

constexpr std::size_t app_index(AppType app) { return static_cast<std::size_t>(app); }

template <class T>
class AppMap {
 public:
  constexpr T& operator[](AppType app) { return values_[app_index(app)]; }
  constexpr const T& operator[](AppType app) const { return values_[app_index(app)]; }

  bool operator==(const AppMap&) const = default;

 private:
  std::array<T, kAllApps.size()> values_{};
};

/// One flag a tool, all off at first.
class AppFlags : public AppMap<bool> {
 public:
  constexpr AppFlags() = default;
  constexpr AppFlags(std::initializer_list<AppType> on) {
    for (const AppType app : on) AppFlags::set(app);
  }

  constexpr bool get(AppType app) const { return (*this)[app]; }
  constexpr void set(AppType app, bool on = true) { (*this)[app] = on; }
  constexpr bool any() const {
    for (const AppType app : kAllApps) {
      if (get(app)) return true;
    }
    return false;
  }
  /// On where either is.
  constexpr AppFlags operator|(const AppFlags& other) const {
    AppFlags both = *this;
    for (const AppType app : kAllApps) both.set(app, get(app) || other.get(app));
    return both;
  }
};

/// The keys of a stored record of per-tool values: one for each of its tools, in the order of `kAllApps`,
/// named by the tool's id and read under the id's other spellings too.
struct AppKeys {
  /// What error messages call the record.
  std::string_view name;
  std::array<AppType, kAllApps.size()> apps{};
  std::array<FieldShape, kAllApps.size()> fields{};
  std::size_t size = 0;
  /// A value equal to its type's empty value is left out of the written object.
  bool omit_empty = false;
  /// The flags' values before anything is read (for a record of flags).
  AppFlags initially_on;

  std::span<const AppType> tools() const { return {apps.data(), size}; }
  std::span<const FieldShape> shapes() const { return {fields.data(), size}; }
  bool holds(AppType app) const {
    for (const AppType each : tools()) {
      if (each == app) return true;
    }
    return false;
  }
};

/// Keys for the listed tools (any range of `AppType`), each read as `kind` says.
template <class Tools>
AppKeys app_keys(std::string_view name, const Tools& tools,
                 FieldShape::Kind kind = FieldShape::Kind::Defaulted) {
  AppKeys keys{.name = name};
  for (const AppType app : tools) {
    FieldShape shape{.key = app_id(app), .kind = kind};
    std::size_t alias = 0;
    for (const auto& entry : enum_names(app)) {
      if (entry.value == app && entry.name != shape.key && alias < shape.aliases.size()) {
        shape.aliases[alias++] = entry.name;
      }
    }
    keys.apps[keys.size] = app;
    keys.fields[keys.size] = shape;
    ++keys.size;
  }
  return keys;
}

using AppKeysFunction = const AppKeys& (*)();

/// Flags stored under the keys that `kKeys` gives. A tool without a key always reads as off.
template <AppKeysFunction kKeys>
class KeyedAppFlags : public AppFlags {
 public:
  KeyedAppFlags() : AppFlags(kKeys().initially_on) {}
  KeyedAppFlags(std::initializer_list<AppType> on) {
    for (const AppType app : on) set(app);
  }
  explicit KeyedAppFlags(const AppFlags& flags) {
    for (const AppType app : kAllApps) set(app, flags.get(app));
  }

  static const AppKeys& keys() { return kKeys(); }
  /// The tool has a key in the record.
  static bool holds(AppType app) { return keys().holds(app); }

  void set(AppType app, bool on = true) {
    if (holds(app)) AppFlags::set(app, on);
  }
};

/// Any other value once a tool, stored under the keys that `kKeys` gives.
template <class T, AppKeysFunction kKeys>
class KeyedAppMap : public AppMap<T> {
 public:
  static const AppKeys& keys() { return kKeys(); }
};

template <class Keyed>
  requires requires { Keyed::keys(); }
struct Codec<Keyed> {
  using Value = std::remove_cvref_t<decltype(std::declval<const Keyed&>()[AppType{}])>;

  static bool read(JsonSource& source, Keyed& out) {
    const AppKeys& keys = Keyed::keys();
    return source.read_record(keys.name, keys.shapes(), [&](std::size_t index, const std::string&) {
      return Codec<Value>::read(source, out[keys.apps[index]]);
    });
  }

  static Json write(const Keyed& value) {
    const AppKeys& keys = Keyed::keys();
    JsonObject object;
    for (std::size_t index = 0; index < keys.size; ++index) {
      const Value& held = value[keys.apps[index]];
      if (keys.omit_empty && held == Value{}) continue;
      put_field(object, keys.fields[index], to_json(held));
    }
    return object;
  }
};

}  // namespace quilvane
