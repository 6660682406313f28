// The Linux blockers' pure parts and the resolv.conf state machine on a
// temporary file (the namespace test runs them against the real system).
#include "pkgs/dnsblock/dnsblock_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dnsblock {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// eth0 and wlan0 have up default routes. eth0's second line is a subnet route, and eth1's default
// route lacks the up flag.
constexpr const char* kIpv4Routes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n";  // not up

// usb0 has an up ::/0 route. lo's default route has the reject bit (and lo is excluded anyway).
// eth0's route has prefix length 40, not 00, so it is not a default route.
constexpr const char* kIpv6Routes =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003    usb0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001    eth0\n";

TEST(DefaultRouteLinks, LinksWithAnUpDefaultRouteOnce) {
  // The IPv4 table's links come first, in table order, followed by usb0 from the IPv6 table. Empty
  // tables yield no links.
  EXPECT_THAT(DefaultRouteLinks(kIpv4Routes, kIpv6Routes), ElementsAre("eth0", "wlan0", "usb0"));
  EXPECT_THAT(DefaultRouteLinks("", ""), IsEmpty());
}

TEST(BlockedResolvConf, ReplacesNameserversKeepsTheRest) {
  struct Case {
    std::string original, want;
  } cases[] = {
      {"# generated\nnameserver 192.168.1.1\nnameserver 8.8.8.8\nsearch lan\n",
       "# generated\nnameserver 1.0.0.1\nsearch lan\n"},
      {"search lan\noptions edns0", "search lan\noptions edns0\nnameserver 1.0.0.1\n"},
      {"", "nameserver 1.0.0.1\n"},
      {"  nameserver\t::1\n", "nameserver 1.0.0.1\n"},
  };
  // The cases cover nameserver lines collapsed into one, input without a final line break, empty
  // input, and a nameserver line with leading blanks.
  for (const auto& c : cases) EXPECT_EQ(BlockedResolvConf(c.original), c.want) << c.original;
}

TEST(ParseResolvectlDns, ServersOfTheLink) {
  // Scope and server-name suffixes stay on the returned words. Only the address part before "#" or
  // "%" is checked.
  EXPECT_THAT(ParseResolvectlDns("Link 2 (eth0): 192.168.1.1 fe80::1%eth0 1.1.1.1#one.one\n"),
              ElementsAre("192.168.1.1", "fe80::1%eth0", "1.1.1.1#one.one"));
  // A link line with nothing after the colon yields no servers.
  EXPECT_THAT(ParseResolvectlDns("Link 3 (wlan0):\n"), IsEmpty());
}

// One netlink datagram: an RTM_NEWADDR with a label, an RTM_NEWLINK (not an
// address message), an RTM_DELADDR without a label.
std::vector<unsigned char> AddressDatagram() {
  std::vector<unsigned char> out;
  auto add = [&](uint16_t type, int index, const char* label) {
    // The label attribute holds the string with its terminating NUL, padded by RTA_SPACE.
    size_t attr = label ? RTA_SPACE(std::strlen(label) + 1) : 0;
    // nlmsg_len is the unpadded length, while the buffer is padded to NLMSG_ALIGN so the next
    // message starts aligned.
    size_t len = NLMSG_LENGTH(sizeof(ifaddrmsg)) + attr;
    std::vector<unsigned char> msg(NLMSG_ALIGN(len));
    auto* nh = reinterpret_cast<nlmsghdr*>(msg.data());
    nh->nlmsg_len = static_cast<uint32_t>(len);
    nh->nlmsg_type = type;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
    ifa->ifa_index = static_cast<uint32_t>(index);
    if (label) {
      auto* rta = IFA_RTA(ifa);
      rta->rta_type = IFA_LABEL;
      rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(std::strlen(label) + 1));
      std::memcpy(RTA_DATA(rta), label, std::strlen(label) + 1);
    }
    out.insert(out.end(), msg.begin(), msg.end());
  };
  add(RTM_NEWADDR, 2, "eth0");
  // RTM_NEWLINK is built with the same address body here. Only its type marks it as a message to
  // skip.
  add(RTM_NEWLINK, 3, nullptr);
  add(RTM_DELADDR, 7, nullptr);
  return out;
}

TEST(ParseAddressMessages, AddressMessagesOnly) {
  auto bytes = AddressDatagram();
  auto events = ParseAddressMessages(bytes);
  // Two events come out of three messages, because the link message is skipped.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].added);
  EXPECT_EQ(events[0].index, 2);
  EXPECT_EQ(events[0].label, "eth0");
  EXPECT_FALSE(events[1].added);
  EXPECT_EQ(events[1].index, 7);
  EXPECT_EQ(events[1].label, "");
  // A truncated datagram yields what is complete and nothing beyond.
  EXPECT_EQ(ParseAddressMessages(std::span(bytes).first(10)).size(), 0u);
}

// Each test starts from a temporary file holding kOriginal, named after the process id.
class ResolvConfBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("resolv-" + std::to_string(getpid()) + ".conf");
    Write(kOriginal);
  }
  void TearDown() override { fs::remove(path_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The lister reads links_ on every call, so a test can change the links after building the
  // blocker.
  resolvConfBlocker Blocker() {
    return resolvConfBlocker(path_.string(), [this] { return links_; });
  }

  // No final line break and odd spacing: the restore must be byte for byte.
  static constexpr const char* kOriginal = "# dhcp\nnameserver  10.0.0.53\r\nsearch corp";
  fs::path path_;
  // One link by default, so Start blocks at once unless a test clears the list.
  std::vector<std::string> links_ = {"eth0"};
};

TEST_F(ResolvConfBlockerTest, StartBlocksStopRestoresByteForByte) {
  auto blocker = Blocker();
  ASSERT_FALSE(blocker.Start("VUSK"));
  // The "\r" is dropped along with the nameserver line it ended, and the missing final line break
  // is added.
  EXPECT_EQ(Read(), "# dhcp\nnameserver 1.0.0.1\nsearch corp\n");
  // The file now equals the written bytes, so the second Start writes nothing and keeps the first
  // original.
  ASSERT_FALSE(blocker.Start("VUSK"));  // twice keeps the first original
  ASSERT_FALSE(blocker.Stop());
  EXPECT_EQ(Read(), kOriginal);
  // saved_ was cleared by the first Stop, so the second one neither reads nor writes.
  ASSERT_FALSE(blocker.Stop());  // off: nothing to do
  EXPECT_EQ(Read(), kOriginal);
}

TEST_F(ResolvConfBlockerTest, NoDefaultRouteLeavesTheFileUntilAnAddressChange) {
  links_.clear();
  auto blocker = Blocker();
  ASSERT_FALSE(blocker.Start("VUSK"));
  // With no links, Start turns blocking on but leaves the file alone.
  EXPECT_EQ(Read(), kOriginal);
  links_ = {"eth0"};
  // A utun change returns false and does not apply, even though a link now exists.
  EXPECT_FALSE(blocker.ProcessAddressChange("utun4"));
  EXPECT_EQ(Read(), kOriginal);
  // on_ stayed set from Start, so this non-tunnel change performs the first write.
  EXPECT_TRUE(blocker.ProcessAddressChange("eth0"));
  EXPECT_EQ(Read(), "# dhcp\nnameserver 1.0.0.1\nsearch corp\n");
  ASSERT_FALSE(blocker.Stop());
  EXPECT_EQ(Read(), kOriginal);
}

TEST_F(ResolvConfBlockerTest, FileRewrittenByTheNetworkIsWhatComesBack) {
  auto blocker = Blocker();
  ASSERT_FALSE(blocker.Start("VUSK"));
  const std::string renewed = "nameserver 10.9.9.9\n";
  // The file no longer matches what was written, so the next apply saves this text as the new
  // original.
  Write(renewed);  // a DHCP client rewrote the file while blocking
  EXPECT_TRUE(blocker.ProcessAddressChange("eth0"));
  // The renewed file's nameserver line is replaced as well.
  EXPECT_EQ(Read(), "nameserver 1.0.0.1\n");
  ASSERT_FALSE(blocker.Stop());
  EXPECT_EQ(Read(), renewed);

  ASSERT_FALSE(blocker.Start("VUSK"));
  // saved_ still holds the blocked text, so Stop sees different bytes and keeps the newer file.
  Write(renewed);  // replaced again, no re-apply: Stop keeps the newer file
  ASSERT_FALSE(blocker.Stop());
  EXPECT_EQ(Read(), renewed);
}

TEST_F(ResolvConfBlockerTest, AddressChangeWhileOffChangesNothing) {
  auto blocker = Blocker();
  // Any non-tunnel name returns true, even while blocking is off.
  EXPECT_TRUE(blocker.ProcessAddressChange("eth0"));
  EXPECT_EQ(Read(), kOriginal);
}

TEST_F(ResolvConfBlockerTest, MissingFileIsAnError) {
  fs::remove(path_);
  auto blocker = Blocker();
  // ReadFile fails before anything is written, and WriteInPlace would not create the file either.
  EXPECT_TRUE(blocker.Start("VUSK"));
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace dnsblock
