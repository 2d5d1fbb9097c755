// Model names as the tools write them.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

/// The name without Claude Code's local "[1m]" marker (any letter case), which asks for a one-million-token
/// context and which no upstream understands.
std::string strip_1m_suffix(std::string_view model);

}  // namespace quilvane
