// The macOS blocker against the stand-ins of tools/fakes: the exact commands
// it runs and the DNS servers each service ends with.
#include "pkgs/dnsblock/dnsblock_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dnsblock {
namespace {

namespace fs = std::filesystem;
using Call = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two enabled services and one disabled "(*)" entry. ParseFromText should yield Wi-Fi on en0 and
// the USB LAN on en7, and skip Bluetooth PAN on en3.
constexpr const char* kThreeServices =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(*) Bluetooth PAN\n"
    "(Hardware Port: Bluetooth PAN, Device: en3)\n"
    "\n"
    "(2) USB 10/100/1000 LAN\n"
    "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n"
    "\n";

// Only en0 has a default route; en7 appears in the table without one.
constexpr const char* kRoutes =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags        Netif Expire\n"
    "default            192.168.1.1        UGScg          en0\n"
    "127                127.0.0.1          UCS            lo0\n"
    "169.254            link#7             UCS            en7      !\n"
    "192.168.1          link#4             UCS            en0      !\n";

// Each test gets a fresh directory named after the process id. It holds the service listing and
// routing table the tools read, and the blocker is aimed at the programs in VUSK_FAKES_DIR.
class DarwinBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dnsblock-darwin-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state" / "dns");
    Write("state/services.txt", kThreeServices);
    Write("state/netstat.txt", kRoutes);
    // Set in this process before any spawn, so the tools inherit the state and log paths. Each
    // call is expected to be logged as one tab-separated line.
    setenv("FAKE_TOOLS_STATE", (dir_ / "state").c_str(), 1);
    setenv("FAKE_TOOLS_LOG", (dir_ / "calls.log").c_str(), 1);
    std::string fakes = VUSK_FAKES_DIR;
    blocker_ = std::make_unique<darwinDnsBlocker>(
        DarwinTools{fakes + "/networksetup", fakes + "/netstat", fakes + "/grep"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps the text byte for byte, line breaks included.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // The DNS servers a service has now, as networksetup keeps them.
  std::string DnsOf(const std::string& service) {
    std::ifstream in(dir_ / "state" / "dns" / service);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<Call> Calls() {
    std::vector<Call> calls;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) {
      // Keeping every piece preserves empty arguments and the program name in c[0].
      calls.push_back(SplitFilter(line, "\t", [](const std::string&) { return true; }));
    }
    return calls;
  }
  std::vector<Call> SetCalls() {
    std::vector<Call> sets;
    for (auto& c : Calls()) {
      // The size check guards c[1] against a call logged with no arguments.
      if (c.size() > 1 && c[1] == "-setdnsservers") sets.push_back(c);
    }
    return sets;
  }
  // Lets a test check only the calls made after this point, such as those of Stop.
  void ClearCalls() { fs::remove(dir_ / "calls.log"); }

  fs::path dir_;
  std::unique_ptr<darwinDnsBlocker> blocker_;
};

TEST(ParseFromText, KeepsNumberedEntriesInOrder) {
  auto parsed = ParseFromText(kThreeServices);
  EXPECT_THAT(parsed,
              ElementsAre(NetworkType{"Wi-Fi", "Wi-Fi", "en0"},
                          NetworkType{"USB 10/100/1000 LAN", "USB 10/100/1000 LAN", "en7"}));
  // String() returns the service name that networksetup takes.
  EXPECT_EQ(parsed[0].String(), "Wi-Fi");
  // Text without any "(N) name" entry yields no services.
  EXPECT_THAT(ParseFromText("no services here\n"), IsEmpty());
}

TEST(SplitFilter, KeepsAcceptedPiecesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"8.8.8.8\n1.1.1.1\n", {"8.8.8.8", "1.1.1.1"}},
      {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
      {"fe80::1\nnot an address\n192.168.1.1", {"fe80::1", "192.168.1.1"}},
      {"", {}},
  };
  // IsIpAddress drops both the "There aren't any DNS Servers" line and the empty last piece.
  for (const auto& c : cases) {
    EXPECT_EQ(SplitFilter(c.text, "\n", IsIpAddress), c.want) << c.text;
  }
}

TEST(IsTunnelInterface, OnlyUtunWithDigits) {
  EXPECT_TRUE(IsTunnelInterface("utun"));
  EXPECT_TRUE(IsTunnelInterface("utun3"));
  EXPECT_TRUE(IsTunnelInterface("utun12"));
  EXPECT_FALSE(IsTunnelInterface("en0"));
  // "utun3a" keeps its trailing "a" after digit stripping, so it is not a tunnel.
  EXPECT_FALSE(IsTunnelInterface("utun3a"));
  // "xutun1" strips to "xutun", which is not equal to "utun".
  EXPECT_FALSE(IsTunnelInterface("xutun1"));
}

TEST_F(DarwinBlockerTest, StartBlocksOnlyTheServiceWithADefaultRoute) {
  Write("state/dns/Wi-Fi", "8.8.8.8\n");
  // A false Error means success. The "VUSK" name has no effect.
  ASSERT_FALSE(blocker_->Start("VUSK"));
  // The disabled service is never tested; en7 is tested and dropped.
  std::vector<Call> greps;
  for (auto& c : Calls()) {
    if (c[0] == "grep") greps.push_back(c);
  }
  // Two listings each test both enabled devices, so grep runs four times. en3 of the disabled
  // service never appears.
  EXPECT_THAT(greps, ElementsAre(Call{"grep", "en0"}, Call{"grep", "en7"}, Call{"grep", "en0"},
                                 Call{"grep", "en7"}));
  // Only Wi-Fi is set. en7 appears in the routing table, but not on a default line.
  EXPECT_THAT(SetCalls(), ElementsAre(Call{"networksetup", "-setdnsservers", "Wi-Fi", "1.0.0.1"}));
  EXPECT_EQ(DnsOf("Wi-Fi"), "1.0.0.1\n");
}

TEST_F(DarwinBlockerTest, StartRunsTheListReadAndSetCommands) {
  ASSERT_FALSE(blocker_->Start("VUSK"));
  std::vector<Call> networksetup;
  for (auto& c : Calls()) {
    if (c[0] == "networksetup") networksetup.push_back(c);
  }
  // Start is expected to list the services twice: once around reading the servers and once around
  // setting them.
  EXPECT_THAT(networksetup,
              ElementsAre(Call{"networksetup", "-listnetworkserviceorder"},
                          Call{"networksetup", "-getdnsservers", "Wi-Fi"},
                          Call{"networksetup", "-listnetworkserviceorder"},
                          Call{"networksetup", "-setdnsservers", "Wi-Fi", "1.0.0.1"}));
}

TEST_F(DarwinBlockerTest, StopPutsBackSavedServersInTheirOrder) {
  Write("state/dns/Wi-Fi", "8.8.8.8\n1.1.1.1\n");
  ASSERT_FALSE(blocker_->Start("VUSK"));
  ClearCalls();
  ASSERT_FALSE(blocker_->Stop());
  // Stop first clears Wi-Fi with "empty", then sets the saved servers in the order they were read.
  EXPECT_THAT(SetCalls(),
              ElementsAre(Call{"networksetup", "-setdnsservers", "Wi-Fi", "empty"},
                          Call{"networksetup", "-setdnsservers", "Wi-Fi", "8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(DnsOf("Wi-Fi"), "8.8.8.8\n1.1.1.1\n");
}

TEST_F(DarwinBlockerTest, ServiceWithoutServersIsRestoredToEmpty) {
  ASSERT_FALSE(blocker_->Start("VUSK"));
  EXPECT_EQ(DnsOf("Wi-Fi"), "1.0.0.1\n");
  ClearCalls();
  ASSERT_FALSE(blocker_->Stop());
  // With no saved servers, both restore steps clear the list, and the service's state file
  // disappears.
  EXPECT_THAT(SetCalls(), ElementsAre(Call{"networksetup", "-setdnsservers", "Wi-Fi", "empty"},
                                      Call{"networksetup", "-setdnsservers", "Wi-Fi", "empty"}));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "dns" / "Wi-Fi"));
}

TEST_F(DarwinBlockerTest, StopWithoutStartRunsNothing) {
  EXPECT_FALSE(blocker_->Stop());
  // Stop without a prior Start runs no program at all.
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(DarwinBlockerTest, StartTwiceThenStopEndsWithEmpty) {
  Write("state/dns/Wi-Fi", "8.8.8.8\n");
  ASSERT_FALSE(blocker_->Start("VUSK"));
  ASSERT_FALSE(blocker_->Start("VUSK"));
  ASSERT_FALSE(blocker_->Stop());
  // After two Starts, the final restore clears Wi-Fi instead of putting back 8.8.8.8.
  EXPECT_EQ(SetCalls().back(), (Call{"networksetup", "-setdnsservers", "Wi-Fi", "empty"}));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "dns" / "Wi-Fi"));
}

TEST_F(DarwinBlockerTest, UnreadableServiceListChangesNothingAndStopCanRetry) {
  fs::rename(dir_ / "state" / "services.txt", dir_ / "services.saved");
  // With services.txt moved away the listing fails, so Start reports an error and sets no servers.
  EXPECT_TRUE(blocker_->Start("VUSK"));
  EXPECT_THAT(SetCalls(), IsEmpty());

  fs::rename(dir_ / "services.saved", dir_ / "state" / "services.txt");
  Write("state/dns/Wi-Fi", "8.8.8.8\n");
  ASSERT_FALSE(blocker_->Start("VUSK"));
  fs::rename(dir_ / "state" / "services.txt", dir_ / "services.saved");
  // A failed Stop must leave blocking on and keep the saved servers, so that the retry below
  // restores 8.8.8.8.
  EXPECT_TRUE(blocker_->Stop());  // blocking stays on, the saved servers are kept
  fs::rename(dir_ / "services.saved", dir_ / "state" / "services.txt");
  ASSERT_FALSE(blocker_->Stop());
  EXPECT_EQ(DnsOf("Wi-Fi"), "8.8.8.8\n");
}

TEST_F(DarwinBlockerTest, AddressChangesReapplyOnlyWhileOnAndNotForTunnels) {
  // While blocking is off, a non-tunnel change still returns true and runs nothing.
  EXPECT_TRUE(blocker_->ProcessAddressChange("en0"));  // off: acts, changes nothing
  EXPECT_THAT(Calls(), IsEmpty());

  Write("state/dns/Wi-Fi", "8.8.8.8\n");
  ASSERT_FALSE(blocker_->Start("VUSK"));
  ClearCalls();
  // A utun name returns false and triggers no program.
  EXPECT_FALSE(blocker_->ProcessAddressChange("utun3"));
  EXPECT_THAT(Calls(), IsEmpty());

  // A non-tunnel change while blocking is on restores the saved servers and then blocks again, as
  // the three set calls show.
  EXPECT_TRUE(blocker_->ProcessAddressChange("en0"));
  // A full restore, then a new start sequence.
  EXPECT_THAT(SetCalls(), ElementsAre(Call{"networksetup", "-setdnsservers", "Wi-Fi", "empty"},
                                      Call{"networksetup", "-setdnsservers", "Wi-Fi", "8.8.8.8"},
                                      Call{"networksetup", "-setdnsservers", "Wi-Fi", "1.0.0.1"}));
  ASSERT_FALSE(blocker_->Stop());
  EXPECT_EQ(DnsOf("Wi-Fi"), "8.8.8.8\n");
}

TEST_F(DarwinBlockerTest, MissingToolIsAnError) {
  darwinDnsBlocker broken(DarwinTools{"/nonexistent/networksetup", "netstat", "grep"});
  // A missing networksetup makes Start fail. Stop after that failed Start still succeeds.
  EXPECT_TRUE(broken.Start("VUSK"));
  EXPECT_FALSE(broken.Stop());
}

}  // namespace
}  // namespace dnsblock
