// Packets here were read from a Linux TUN device (kernel-made checksums).
#include "core/tun/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace core::tun {
namespace {

// Reads pairs of hex digits into bytes; an odd trailing digit is ignored, and a non-hex pair makes
// std::stoi throw.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Endpoint Ep(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

// Holds one recorded packet with the values Parse should find; flags is 0 for UDP because Parse
// sets tcp_flags only for TCP.
struct Known {
  const char* name;
  const char* hex;
  int version;
  uint8_t protocol;
  Endpoint src, dst;
  std::size_t payload_offset;
  uint8_t flags;
};

const Known kKnown[] = {
    {"ipv4_tcp_syn",
     "4500003c0ec84000400629d6c6120001cb00710aa8580050d1a2433b00000000a002faf020ec0000020405b404"
     "02080ac5a4a6d6000000000103030a",
     4, kProtoTcp, Ep("198.18.0.1", 43096), Ep("203.0.113.10", 80), 60, kTcpSyn},
    {"ipv4_udp", "450000250ba5400040112d05c6120001cb00710a14e900350011bf3868656c6c6f20756470", 4,
     kProtoUdp, Ep("198.18.0.1", 5353), Ep("203.0.113.10", 53), 28, 0},
    {"ipv6_tcp_syn",
     "6009fbef00280640fdfedcba98760000000000000000000120010db8000000000000000000000010a16001bb6c"
     "7ec08300000000a002fd20c8450000020405a00402080aff5d1235000000000103030a",
     6, kProtoTcp, Ep("fdfe:dcba:9876::1", 41312), Ep("2001:db8::10", 443), 80, kTcpSyn},
    {"ipv6_udp",
     "600296c400121140fdfedcba98760000000000000000000120010db8000000000000000000000010b6ed00350"
     "0127e2068656c6c6f2075647036",
     6, kProtoUdp, Ep("fdfe:dcba:9876::1", 46829), Ep("2001:db8::10", 53), 48, 0},
};

class KnownPackets : public ::testing::TestWithParam<Known> {};

TEST_P(KnownPackets, ParsesHeadersAndVerifiesChecksums) {
  const Known& k = GetParam();
  auto pkt = Hex(k.hex);
  PacketInfo info;
  ASSERT_EQ(Parse(pkt, info), ParseResult::kOk);
  EXPECT_EQ(info.version, k.version);
  EXPECT_EQ(info.protocol, k.protocol);
  EXPECT_EQ(info.src, k.src);
  EXPECT_EQ(info.dst, k.dst);
  EXPECT_EQ(info.payload_offset, k.payload_offset);
  // The recorded packets carry no trailing bytes, so the IP length equals the buffer size.
  EXPECT_EQ(info.length, pkt.size());
  EXPECT_EQ(info.tcp_flags, k.flags);
  // The kernel made these checksums, so this checks SumWords and PseudoSum against a source
  // outside this code.
  EXPECT_TRUE(ChecksumsValid(pkt, info));
}

TEST_P(KnownPackets, RewriteKeepsChecksumsValidAndBackAgainRestoresTheBytes) {
  const Known& k = GetParam();
  const auto original = Hex(k.hex);
  auto pkt = original;
  PacketInfo info;
  ASSERT_EQ(Parse(pkt, info), ParseResult::kOk);
  Endpoint new_src = k.version == 4 ? Ep("198.18.0.2", 1024) : Ep("fdfe:dcba:9876::2", 1024);
  Endpoint new_dst = k.version == 4 ? Ep("198.18.0.1", 34567) : Ep("fdfe:dcba:9876::1", 34567);
  // Both new endpoints are of the packet's family, as Rewrite requires.
  Rewrite(pkt, info, new_src, new_dst);

  PacketInfo again;
  ASSERT_EQ(Parse(pkt, again), ParseResult::kOk);
  EXPECT_EQ(again.src, new_src);
  EXPECT_EQ(again.dst, new_dst);
  // Passing here shows that the incremental Adjust agrees with the full sum that ChecksumsValid
  // computes.
  EXPECT_TRUE(ChecksumsValid(pkt, again));
  // Payload untouched.
  EXPECT_TRUE(std::equal(pkt.begin() + info.payload_offset, pkt.end(),
                         original.begin() + info.payload_offset));

  // Rewriting back with the parsed endpoints must restore every byte, checksums included, so the
  // two adjustments cancel exactly.
  Rewrite(pkt, again, k.src, k.dst);
  EXPECT_EQ(pkt, original);
}

// The lambda names each instance after its entry's name, such as ipv4_tcp_syn.
INSTANTIATE_TEST_SUITE_P(Kernel, KnownPackets, ::testing::ValuesIn(kKnown),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Packet, ACorruptedByteFailsTheChecksum) {
  auto pkt = Hex(kKnown[0].hex);
  PacketInfo info;
  ASSERT_EQ(Parse(pkt, info), ParseResult::kOk);
  pkt[45] ^= 0x01;  // inside the TCP header
  // One flipped bit changes one 16-bit word of the sum, so the fold no longer gives 0.
  EXPECT_FALSE(ChecksumsValid(pkt, info));
}

TEST(Packet, ParseRejectsBrokenAndFragmentedPackets) {
  const auto v4 = Hex(kKnown[1].hex);
  const auto v6 = Hex(kKnown[3].hex);
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    ParseResult want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ParseResult::kMalformed});
  // A high nibble of 5 is neither 4 nor 6.
  cases.push_back({"version 5", {0x55, 0, 0, 20}, ParseResult::kMalformed});
  // 19 bytes is one short of the minimum IPv4 header.
  cases.push_back({"ipv4 cut short", {v4.begin(), v4.begin() + 19}, ParseResult::kMalformed});
  auto longer = v4;
  longer[3] += 1;  // total length past the buffer
  cases.push_back({"ipv4 total length too big", longer, ParseResult::kMalformed});
  auto ihl = v4;
  // An IHL of 4 gives a 16-byte header, below 20.
  ihl[0] = 0x44;
  cases.push_back({"ipv4 header length below 20", ihl, ParseResult::kMalformed});
  auto more = v4;
  // This sets the more-fragments bit, 0x2000 of the flags word.
  more[6] |= 0x20;
  cases.push_back({"ipv4 more fragments", more, ParseResult::kFragment});
  auto offset = v4;
  // This puts a nonzero value into the fragment offset while more-fragments stays clear.
  offset[7] = 0x10;
  cases.push_back({"ipv4 fragment offset", offset, ParseResult::kFragment});
  auto udp_len = v4;
  udp_len[25] = 0x30;  // UDP length beyond the packet
  cases.push_back({"udp length too big", udp_len, ParseResult::kMalformed});
  auto frag6 = v6;
  // 44 is tested before the protocol list, so it yields kFragment.
  frag6[6] = 44;
  cases.push_back({"ipv6 fragment header", frag6, ParseResult::kFragment});
  auto hop = v6;
  // Next header 0 is not in the accepted list, so the result is unsupported rather than malformed.
  hop[6] = 0;
  cases.push_back({"ipv6 hop-by-hop header", hop, ParseResult::kUnsupported});
  // 39 bytes cannot hold the fixed 40-byte IPv6 header.
  cases.push_back({"ipv6 cut short", {v6.begin(), v6.begin() + 39}, ParseResult::kMalformed});
  auto tcp = Hex(kKnown[0].hex);
  tcp[32] = 0x40;  // data offset 16 bytes
  cases.push_back({"tcp data offset below 20", tcp, ParseResult::kMalformed});
  for (const auto& c : cases) {
    PacketInfo info;
    EXPECT_EQ(Parse(c.pkt, info), c.want) << c.what;
  }
}

TEST(Packet, ATrailingPadIsNotPartOfThePacket) {
  auto pkt = Hex(kKnown[1].hex);
  // Six zero bytes are appended after the IP packet, as a buffer longer than its packet would
  // carry.
  pkt.resize(pkt.size() + 6, 0);
  PacketInfo info;
  ASSERT_EQ(Parse(pkt, info), ParseResult::kOk);
  EXPECT_EQ(info.length, pkt.size() - 6);
  // ChecksumsValid stops at info.length, so the pad does not enter the sum.
  EXPECT_TRUE(ChecksumsValid(pkt, info));
}

TEST(Packet, BuildUdpMatchesTheKernelsPacket) {
  // The kernel's IPv4 packet differs only in its id, DF flag and checksum.
  auto built = BuildUdp(Ep("198.18.0.1", 5353), Ep("203.0.113.10", 53), "hello udp");
  std::vector<uint8_t> b(built.begin(), built.end());
  auto kernel = Hex(kKnown[1].hex);
  // Equal sizes show that BuildUdp's IP and UDP lengths agree with the recorded packet.
  ASSERT_EQ(b.size(), kernel.size());
  EXPECT_TRUE(std::equal(b.begin() + 20, b.end(), kernel.begin() + 20));  // UDP header + data
  PacketInfo info;
  ASSERT_EQ(Parse(b, info), ParseResult::kOk);
  EXPECT_TRUE(ChecksumsValid(b, info));

  // IPv6: identical apart from the flow label.
  built = BuildUdp(Ep("fdfe:dcba:9876::1", 46829), Ep("2001:db8::10", 53), "hello udp6");
  b.assign(built.begin(), built.end());
  kernel = Hex(kKnown[3].hex);
  ASSERT_EQ(b.size(), kernel.size());
  // Bytes 0-3 hold version, traffic class and flow label, and BuildUdp writes zero for the last
  // two.
  EXPECT_TRUE(std::equal(b.begin() + 4, b.end(), kernel.begin() + 4));
}

TEST(Packet, UdpChecksumZeroIsSentAsAllOnes) {
  // Search a payload whose checksum folds to zero, then check the encoding.
  for (int i = 0; i < 65536; ++i) {
    // The loop covers all 65536 two-byte payloads, so any payload whose checksum computes to zero
    // is among them.
    std::string payload{static_cast<char>(i >> 8), static_cast<char>(i)};
    auto built = BuildUdp(Ep("10.0.0.1", 1), Ep("10.0.0.2", 2), payload);
    std::vector<uint8_t> b(built.begin(), built.end());
    PacketInfo info;
    ASSERT_EQ(Parse(b, info), ParseResult::kOk);
    // With 0xffff in the field the sum still folds to 0xffff, so the packet verifies.
    ASSERT_TRUE(ChecksumsValid(b, info));
    // Bytes 26 and 27 are the UDP checksum: the 20-byte IPv4 header plus offset 6.
    ASSERT_FALSE(b[26] == 0 && b[27] == 0) << "payload " << i;
  }
}

}  // namespace
}  // namespace core::tun
