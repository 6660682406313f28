/*
 * Checks each pattern form against names that should match and names that nearly do. Also checks
 * that PatternMap picks the narrowest of several overlapping patterns.
 */
#include "core/dns/pattern.h"

#include <gtest/gtest.h>

namespace core::dns {
namespace {

TEST(DomainPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The near misses test label boundaries and depth: "badexample.com" shares the suffix text but
  // not a whole label.
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com.", true},
      {"example.com", "www.example.com", false},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "example.com", false},
      {"*.example.com", "badexample.com", false},
      {"+.example.com", "example.com", true},
      {"+.example.com", "a.b.example.com", true},
      {"+.example.com", "notexample.com", false},
      {".example.com", "a.b.example.com", true},
      {".example.com", "example.com", false},
      {"*", "router", true},
      {"*", "router.lan", false},
      {"*.lan", "nas.lan", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DomainPattern(c.pattern).Matches(c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(PatternMap, MostSpecificPatternWins) {
  PatternMap<std::string> policy;
  policy.Add("+.example.com", "broad");
  policy.Add("*.example.com", "one-label");
  policy.Add("www.example.com", "exact");
  policy.Add("+.corp.example.com", "corp");
  // All three example.com patterns match www; the exact pattern's 100000 offset wins.
  EXPECT_EQ(*policy.Match("www.example.com"), "exact");
  // One-label (11 × 4 + 2 = 46) beats broad (45).
  EXPECT_EQ(*policy.Match("mail.example.com"), "one-label");
  EXPECT_EQ(*policy.Match("a.b.example.com"), "broad");
  // "+.corp.example.com" scores 16 × 4 + 1 = 65, above broad's 45.
  EXPECT_EQ(*policy.Match("x.corp.example.com"), "corp");
  // Only the "+." form matches the base name itself.
  EXPECT_EQ(*policy.Match("example.com"), "broad");
  EXPECT_EQ(policy.Match("example.org"), nullptr);
}

}  // namespace
}  // namespace core::dns
