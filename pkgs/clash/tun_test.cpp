// The TUN settings and the choice of the interface name.
#include <gtest/gtest.h>

#include "pkgs/clash/clash.h"

namespace clash {
namespace {

// Each case lists the existing interface names and the expected pick, including names that must be
// ignored.
TEST(ChooseInterfaceName, SmallestFreeNumber) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{"utun0", "utun1", "utun3"}, "utun2"},
      {{"utun0", "utun1", "utun2", "utun3"}, "utun4"},
      {{}, "utun0"},
      {{"lo", "eth0", "wlan0"}, "utun0"},
      {{"utunab", "utun1"}, "utun0"},
      {{"utun0", "utunx2", "utun1"}, "utun2"},
      {{"utun"}, "utun0"},
      {{"utun99999", "utun0"}, "utun1"},  // does not fit 16 bits: ignored
      {{"utun-1", "utun0"}, "utun1"},
      {{"tun0", "utun2"}, "utun0"},
  };
  // On a failure the input names are printed, so it is clear which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseInterfaceName(c.names), c.want) << testing::PrintToString(c.names);
  }
}

// Uses the host's real interface list and checks only the prefix, because the number depends on
// the machine.
TEST(ChooseInterfaceName, SystemListGivesAUtunName) {
  EXPECT_TRUE(calculateInterfaceName().starts_with("utun"));
}

// Checks that the defaults leave the device out and that only PatchTunConfig adds it.
TEST(TunSettings, FixedKeysAndDeviceOnlyAfterPatch) {
  json::JSON settings = DefaultTunSettings();
  const json::JSON& tun = settings["tun"];
  EXPECT_EQ(tun["enable"], true);
  EXPECT_EQ(tun["stack"], "gvisor");
  EXPECT_EQ(tun["inet4-route-address"].size(), 8u);
  EXPECT_EQ(tun["inet6-route-address"], json::JSON({"::/1", "8000::/1"}));
  EXPECT_EQ(tun["dns-hijack"], json::JSON({"any:53"}));
  EXPECT_FALSE(tun.contains("device"));
  PatchTunConfig(settings, "utun5");
  EXPECT_EQ(settings["tun"]["device"], "utun5");
}

}  // namespace
}  // namespace clash
