// A member of a tool's settings by its path, as the tables of outside input plant and read it: the pieces of
// a dotted name, "0" standing for a list's first item or any name of an object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace quilvane::test {

using Pieces = std::vector<std::string>;

/// The pieces of a dotted name; "*" is "0".
inline Pieces pieces_of(std::string_view dotted) {
  Pieces pieces;
  for (const std::string_view piece : split(dotted, ".")) pieces.emplace_back(piece == "*" ? "0" : piece);
  return pieces;
}

/// Sets a member by its path; "0" of a list is its first item.
inline void set_at(Json& root, const Pieces& path, const Json& value) {
  Json* at = &root;
  for (const std::string& piece : path) {
    if (JsonArray* items = at->if_array(); items && piece == "0") {
      if (items->empty()) items->emplace_back(JsonObject{});
      at = &items->front();
      continue;
    }
    if (!at->is_object()) *at = JsonObject{};
    at = &at->as_object()[piece];
  }
  *at = value;
}

/// The member at a path; none where the path leads nowhere.
inline std::optional<Json> get_at(const Json& root, const Pieces& path) {
  const Json* at = &root;
  for (const std::string& piece : path) {
    if (const JsonArray* items = at->if_array()) {
      at = piece == "0" && !items->empty() ? &items->front() : nullptr;
    } else {
      at = at->is_object() ? at->as_object().if_contains(piece) : nullptr;
    }
    if (!at) return std::nullopt;
  }
  return *at;
}

}  // namespace quilvane::test
