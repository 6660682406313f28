/*
 * Checks Parse and Usage against sample command lines. The cases cover each accepted spelling of a
 * switch, both forms of -serve, the exit statuses for bad input and for -h, and that the usage
 * text lists each flag with its help.
 */
#include "pkgs/args/args.h"

#include <gtest/gtest.h>

namespace args {
namespace {

TEST(Parse, SwitchesInEverySpelling) {
  auto r = Parse({"orvik", "-autorun", "--devtool", "-installdriver=true", "-testnetfilter=false"});
  ASSERT_FALSE(r.exit_status) << r.message;
  EXPECT_TRUE(r.flags.autorun);
  EXPECT_TRUE(r.flags.devtool);
  EXPECT_TRUE(r.flags.installdriver);
  EXPECT_FALSE(r.flags.testnetfilter);
  EXPECT_FALSE(r.flags.daemon);
  EXPECT_FALSE(r.flags.serve);
}

TEST(Parse, ServeTakesAnAddress) {
  EXPECT_EQ(Parse({"orvik", "-serve", "127.0.0.1:0"}).flags.serve, "127.0.0.1:0");
  EXPECT_EQ(Parse({"orvik", "-serve=127.0.0.1:8080", "-daemon"}).flags.serve, "127.0.0.1:8080");
  // When -serve is the last argument, there is no value to take, so Parse ends with status 2.
  EXPECT_EQ(Parse({"orvik", "-serve"}).exit_status, 2);
}

TEST(Parse, UndefinedOrMalformedFlagsEndWithStatusTwoAndUsage) {
  // Each case fails a different check: an unknown name, a value ParseBool rejects, three dashes,
  // and an empty name before '='.
  for (auto bad : {"-nosuchflag", "-autorun=maybe", "---x", "-=x"}) {
    auto r = Parse({"orvik", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_NE(r.message.find("Usage of orvik:"), std::string::npos) << bad;
  }
  EXPECT_NE(
      Parse({"orvik", "-nosuchflag"}).message.find("flag provided but not defined: -nosuchflag"),
      std::string::npos);
  EXPECT_EQ(Parse({"orvik", "-h"}).exit_status, 0);
}

TEST(Usage, ListsEveryFlagWithItsHelp) {
  std::string usage = Usage("orvik");
  for (auto text : {"-autorun\n    \tStart in autorun mode", "-devtool\n    \tOpen devtool",
                    "-daemon\n    \tRun daemon", "-installdriver\n    \tInstall driver",
                    "-uninstalldriver\n    \tUninstall driver",
                    "-testnetfilter\n    \tTest netfilter", "-serve address"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace args
