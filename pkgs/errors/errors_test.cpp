/*
 * Checks that Wrap and Trace leave a missing error missing, and that Trace adds only one stack
 * wrapper. Also checks that the detailed form begins with the message and lists frames, that Wrap
 * keeps its cause, and that Result holds either a value or an error.
 */
#include "pkgs/errors/errors.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(Trace, NoErrorStaysNoError) {
  EXPECT_FALSE(Trace(Error()));
  EXPECT_FALSE(Wrap(Error(), "context"));
}

TEST(Trace, TwiceGivesOneWrapper) {
  Error base("boom");
  Error once = Trace(base);
  Error twice = Trace(once);
  EXPECT_TRUE(once.HasStack());
  EXPECT_EQ(once.message(), "boom");
  // Trace returns `once` unchanged, so the cause of `twice` is the plain base error.
  EXPECT_EQ(twice.cause().message(), "boom");
  EXPECT_FALSE(twice.cause().HasStack()) << "a second Trace must not add a second wrapper";
  EXPECT_FALSE(once.StackTrace().empty());
  EXPECT_LE(once.StackTrace().size(), 32u);
}

TEST(Trace, DetailedFormStartsWithTextAndListsFrames) {
  Error err = Trace(Errorf("open {}: {}", "state.db", "denied"));
  std::string detailed = err.Detailed();
  // An rfind at position 0 is a prefix test.
  ASSERT_EQ(detailed.rfind("open state.db: denied\n", 0), 0u) << detailed;
  // Each frame is "function\n\tfile:line"; this test's own function is among them.
  EXPECT_NE(detailed.find("\n\t"), std::string::npos);
  // gtest names the test body's class after the test, so this name appears in one frame's function
  // name.
  EXPECT_NE(detailed.find("DetailedFormStartsWithTextAndListsFrames"), std::string::npos) << detailed;
}

TEST(Wrap, PrefixesContextAndKeepsCause) {
  Error err = Wrap(Error("connection refused"), "start clash");
  EXPECT_EQ(err.message(), "start clash: connection refused");
  EXPECT_EQ(err.cause().message(), "connection refused");
  EXPECT_EQ(fmt::format("error: {}", err), "error: start clash: connection refused");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace errors
