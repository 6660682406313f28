/*
 * Runs real programs through ExecOutput to check merged output, exit-status errors, a missing
 * program, verbatim arguments, and the passing of environment and input.
 */
#include "pkgs/run/run.h"

#include <gtest/gtest.h>

namespace run {
namespace {

TEST(ExecOutput, CollectsOutputAndErrorTogether) {
  auto r = ExecOutput({"sh", {"-c", "echo out; echo err >&2; echo again"}});
  EXPECT_FALSE(r.error) << r.error.message();
  // Standard output and standard error share one pipe, so the lines come back in the order the
  // shell wrote them.
  EXPECT_EQ(r.text, "out\nerr\nagain\n");
}

TEST(ExecOutput, FailureStatusIsAnErrorAndTextIsKept) {
  auto r = ExecOutput({"sh", {"-c", "echo partial; exit 3"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(r.text, "partial\n");
}

TEST(ExecOutput, MissingProgramIsAnError) {
  auto r = ExecOutput({"/nonexistent/tool", {}});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.message().find("/nonexistent/tool"), std::string::npos);
}

TEST(ExecOutput, ArgumentsPassVerbatimWithoutAShell) {
  // Each argument reaches the program as it is: no splitting, no expansion.
  auto r = ExecOutput({"printf", {"[%s]\\n", "a b", "'q'", "$HOME", "x;y"}});
  // printf reuses its format for each remaining argument, giving one bracketed line per argument.
  EXPECT_EQ(r.text, "[a b]\n['q']\n[$HOME]\n[x;y]\n");
}

TEST(ExecOutput, EnvironmentAndInputAreGiven) {
  auto r = ExecOutput({"sh",
                       {"-c", "cat; echo \"$VUSK_TEST_VAR\""},
                       {{"VUSK_TEST_VAR", "set"}},
                       std::string("from stdin\n")});
  EXPECT_EQ(r.text, "from stdin\nset\n");
}

}  // namespace
}  // namespace run
