/*
 * Fixes which texts read as a semantic version and how two of them compare. Parsing gives an empty
 * result on refusal, and comparing takes the raw texts, so a text that does not parse makes the
 * pair unordered.
 */
#include "base/semantic_version.h"

#include "support/expect.h"

namespace quilvane {
namespace {

TEST(SemanticVersions, ReadOnlyThreeNumbersWithTheirPreReleaseAndBuild) {
  EXPECT_FALSE(parse_semantic_version("v1.2.3"));
  EXPECT_FALSE(parse_semantic_version("1.2"));
  EXPECT_FALSE(parse_semantic_version("1.2.3.4"));
  EXPECT_FALSE(parse_semantic_version("1.2.3."));
  EXPECT_FALSE(parse_semantic_version("1.-2.3"));
  // Twenty nines do not fit in 64 bits, so an overflowing number must be refused and not wrapped.
  EXPECT_FALSE(parse_semantic_version("1.2.99999999999999999999"));
  const auto version = parse_semantic_version(" 1.20.3-rc.1+build.5 ");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->minor, 20u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1"}));
}

TEST(SemanticVersions, OrderAsTheRulesSay) {
  // Numeric pre-release parts compare as numbers, so 2 comes before 10, and they sort before
  // words. A list that extends another comes after it, and the build part has no weight.
  const struct {
    const char* a;
    const char* b;
    std::partial_ordering order;
  } cases[] = {
      {"3.20.3", "3.20.3", std::partial_ordering::equivalent},
      {"3.20.10", "3.20.9", std::partial_ordering::greater},
      {"3.9.0", "3.10.0", std::partial_ordering::less},
      {"3.21.0+build.5", "3.21.0", std::partial_ordering::equivalent},
      {"1.2.3", "1.2.3-rc.1", std::partial_ordering::greater},
      {"1.2.3-alpha.2", "1.2.3-alpha.10", std::partial_ordering::less},
      {"1.2.3-1", "1.2.3-a", std::partial_ordering::less},
      {"1.2.3-a", "1.2.3-a.b", std::partial_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::partial_ordering::less},
      {"1.0.0-beta.11", "1.0.0-beta.2", std::partial_ordering::greater},
      {"x", "1.0.0", std::partial_ordering::unordered},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_semantic_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace quilvane
