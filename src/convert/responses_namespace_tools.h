// Namespace tools for native Responses upstreams that do not take them: the request is flattened to plain
// function tools under flat names, and what comes back gets its namespace and own names again.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "convert/transform_error.h"

namespace quilvane {

/// Flat tool name to (namespace, member name), both trimmed.
using NamespaceToolMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

/// Whether the request had namespace tools and was rewritten; fails, leaving it untouched, when two names
/// would flatten to one.
ConvertResult<bool> flatten_namespace_tools(Json& request);

NamespaceToolMap namespace_tool_map(const Json& request);

/// Puts namespace and member name back on every "function_call" object named by a flat name of the map.
bool restore_namespace_tool_names(Json& value, const NamespaceToolMap& map);

}  // namespace quilvane
