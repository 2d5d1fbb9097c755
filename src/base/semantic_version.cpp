/*
 * Splits a version text into three numbers and a list of pre-release identifiers, and orders two
 * such values. The text overload of the comparison parses both sides and hands them to the
 * structured one, which looks at the identifiers only when the three numbers are equal.
 */
#include "base/semantic_version.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"

namespace quilvane {
namespace {

std::optional<std::uint64_t> number_of(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_ascii_digit)) return std::nullopt;
  return parse_number<std::uint64_t>(text);
}

// Two numbers compare by value, so "2" comes before "10", which a byte comparison would reverse. A
// number comes before a word.
std::strong_ordering compare_identifiers(const std::string& x, const std::string& y) {
  const auto nx = number_of(x);
  const auto ny = number_of(y);
  if (nx && ny) return *nx <=> *ny;
  if (nx || ny) return nx ? std::strong_ordering::less : std::strong_ordering::greater;
  return x <=> y;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  text = trim(text);
  // The build goes first, so that a dash inside it, as in "1.0.0+a-b", is not taken for the start
  // of a pre-release.
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const auto parts = split(text.substr(0, dash), ".");
  if (parts.size() != 3) return std::nullopt;
  SemanticVersion version;
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t index = 0; index < 3; ++index) {
    const auto number = number_of(parts[index]);
    if (!number) return std::nullopt;
    *numbers[index] = *number;
  }
  if (dash != std::string_view::npos) {
    for (std::string_view piece : split(text.substr(dash + 1), ".")) version.pre_release.emplace_back(piece);
  }
  return version;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0)
    return order;
  const auto& mine = a.pre_release;
  const auto& theirs = b.pre_release;
  // An empty list is a release and ranks higher: 1.0.0 is above 1.0.0-rc.1.
  if (mine.empty() != theirs.empty())
    return mine.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t index = 0; index < mine.size() && index < theirs.size(); ++index) {
    if (const auto order = compare_identifiers(mine[index], theirs[index]); order != 0) return order;
  }
  // Reached when the shared identifiers are equal, so "rc" comes before "rc.1".
  return mine.size() <=> theirs.size();
}

std::partial_ordering compare_semantic_versions(std::string_view a, std::string_view b) {
  const auto left = parse_semantic_version(a);
  const auto right = parse_semantic_version(b);
  // With an unordered result <, > and == are all false, so a caller has to handle that case
  // separately.
  if (!left || !right) return std::partial_ordering::unordered;
  return compare_semantic_versions(*left, *right);
}

}  // namespace quilvane
