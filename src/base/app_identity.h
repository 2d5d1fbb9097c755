// What the program calls itself.
#pragma once

#include <string_view>

namespace quilvane {

inline constexpr std::string_view kAppName = "Quilvane";
/// The build reads the version from this line.
inline constexpr std::string_view kAppVersion = "3.20.3";
inline constexpr std::string_view kAppIdentifier = "com.quilvane.desktop";

}  // namespace quilvane
