/*
 * Checks both quoting schemes against a program path holding a blank and a double quote, and
 * against arguments holding a single quote and a backslash. Only as root does it also run a real
 * shell through RunAs.
 */
#include "pkgs/runas/runas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace runas {
namespace {

const std::string kProgram = "/Applications/VUSK 2.app/Contents/Resources/orvik\"d";
const std::vector<std::string> kArgs = {"install", "it's here", "back\\slash"};

TEST(AppleScriptStatement, QuotesEveryWordForTheShellAndTheScript) {
  // Shell: 'word' with ' as '\''; AppleScript literal: \ and " escaped.
  EXPECT_EQ(AppleScriptStatement(kProgram, kArgs),
            "do shell script \"'/Applications/VUSK 2.app/Contents/Resources/orvik\\\"d' "
            "'install' 'it'\\\\''s here' 'back\\\\slash'\" with administrator privileges");
}

TEST(PkexecArgv, KeepsEachArgumentWhole) {
  EXPECT_EQ(PkexecArgv(kProgram, kArgs, false),
            (std::vector<std::string>{"pkexec", kProgram, "install", "it's here", "back\\slash"}));
  EXPECT_EQ(PkexecArgv(kProgram, kArgs, true),
            (std::vector<std::string>{kProgram, "install", "it's here", "back\\slash"}));
}

TEST(RunAs, AsRootRunsTheProgramWithArgumentsIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (pkexec would prompt)";
  char tmpl[] = "/tmp/runas_test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out = dir + "/out file";
  // The shell receives the output path as $0 and the rest as $@, so the file's content shows
  // whether "a b" and "it's" each arrived as one whole argument.
  EXPECT_FALSE(RunAs("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "it's"}));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a b|it's|");
  // A non-zero exit must come back as an error.
  EXPECT_TRUE(RunAs("/bin/sh", {"-c", "exit 4"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace runas
