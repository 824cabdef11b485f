// The native version name: which texts parse, and how versions are ordered.
#include <gtest/gtest.h>

#include "LumorelPlugin/service/semantic_version.h"

namespace lumorel::plugin {
namespace {

TEST(SemanticVersionParse, AcceptsOnlyWellFormedVersions) {
  for (const char* ok : {"1.2.3", "0.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+exp.sha.5114f85"}) {
    auto v = SemanticVersion::parse(ok);
    ASSERT_TRUE(v.has_value()) << ok;
    // Comparing the text again shows that the pre-release and build parts are kept as written, not
    // merely tolerated by the parser.
    EXPECT_EQ(v->toString(), ok);
  }
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1..3", "", "1.2.3+", "a.b.c"})
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
}

TEST(SemanticVersionOrder, FollowsPrecedenceRules) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // Only neighbours are compared, in both directions, so the array order carries the test. Having
  // beta.2 before beta.11 shows that numeric identifiers compare as numbers: as text, "11" would
  // come before "2".
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemanticVersion::parse(ascending[i]);
    auto b = *SemanticVersion::parse(ascending[i + 1]);
    EXPECT_LT(a.compare(b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b.compare(a), 0);
  }
  // Build metadata takes no part in precedence, so two versions that differ only after the plus
  // sign compare as equal.
  EXPECT_EQ(SemanticVersion::parse("1.0.0+a")->compare(*SemanticVersion::parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace lumorel::plugin
