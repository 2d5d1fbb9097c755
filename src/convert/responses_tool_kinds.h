// The tools of a Responses request as the Chat function definitions an upstream sees, and what each name
// the upstream may call stands for: a plain function, a function of a namespace, a custom tool taking free
// text, or the tool search.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quilvane {

enum class ToolKind : std::uint8_t { Function = 0, NamespacedFunction = 1, Custom = 2, ToolSearch = 3 };

struct ToolKindEntry {
  std::string name;  ///< The tool's own name, trimmed.
  std::optional<std::string> namespace_name;
  ToolKind kind = ToolKind::Function;
};

/// Built once per request, then only read by the request, reply and stream conversions of that exchange.
struct ToolKindMap {
  std::vector<Json> definitions;  ///< In registration order.
  std::set<std::string, std::less<>> registered;
  std::unordered_map<std::string, ToolKindEntry> entries;                 ///< By flat name.
  std::map<std::pair<std::string, std::string>, std::string> flat_names;  ///< (namespace, name) to flat name.
};

ToolKindMap tool_kind_map_from_request(const Json& request);

const ToolKindEntry* find_tool_kind(const ToolKindMap& map, std::string_view name);
bool is_custom_tool(const ToolKindMap& map, std::string_view name);

/// "<namespace>__<name>", or when that exceeds 64 bytes, a 46-byte prefix of it and "__" and 16 hex digits
/// of its SHA-256.
std::string flat_tool_name(std::string_view namespace_name, std::string_view name);

/// The name under which the upstream knows a function, possibly of a namespace.
std::string registered_tool_name(const ToolKindMap& map, std::string_view name,
                                 std::optional<std::string_view> namespace_name);

/// The trimmed name of a tool in the flat Responses or the nested Chat form.
std::optional<std::string> function_tool_name(JsonView tool);

/// An object schema: a copy of `parameters` whose "type" is "object", or an empty object schema.
Json normalize_tool_parameters(JsonView parameters);

}  // namespace quilvane
