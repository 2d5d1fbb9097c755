// Semantic versions ("3.21.0", "1.0.0-rc.10+build.5"), read and ordered by one set of rules for the program's
// own releases and for the tools' versions alike.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvane {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  /// The dot-separated identifiers after the first "-"; none for a release.
  std::vector<std::string> pre_release;
};

/// Three numbers of ASCII digits joined by dots, then an optional "-pre.release"; a "+build" is read past
/// and blanks around it are trimmed. No leading "v": a caller that takes one strips it.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

/// The numbers in turn; then a release outranks its pre-releases, whose identifiers compare one by one:
/// numbers as numbers and below words, words by their bytes, and a longer list outranks its own beginning.
std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);
/// As above, unordered when either is no version.
std::partial_ordering compare_semantic_versions(std::string_view a, std::string_view b);

}  // namespace quilvane
