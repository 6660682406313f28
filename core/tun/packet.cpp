/*
 * Handles raw IP packets as byte spans in network byte order. Parse fills PacketInfo with offsets
 * and endpoints after bounds checks, and ChecksumsValid and Rewrite rely on those offsets without
 * checking them again. Checksums are kept as unfolded 32-bit sums from SumWords and finished by
 * FoldChecksum. Rewrite avoids summing the packet again by adjusting the old checksums with only
 * the changed words, while BuildUdp writes a fresh packet and sums it whole.
 */
#include "core/tun/packet.h"

#include <array>
#include <cstring>

#include "core/net/metadata.h"

namespace core::tun {
namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kTcpMinHeader = 20;

// This is a big-endian read, since all header fields are in network order.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The bytes of an address as they sit in a header (4 or 16).
std::string AddressBytes(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = ip.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

asio::ip::address ReadAddress(const uint8_t* p, int version) {
  if (version == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, b.size());
  return asio::ip::address_v6(b);
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The pseudo-header sum shared by TCP and UDP (RFC 768, RFC 8200 8.1).
uint32_t PseudoSum(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
                   std::size_t length) {
  // Each address is summed as big-endian words: 2 words for IPv4, 8 for IPv6.
  uint32_t sum = SumWords(AsBytes(AddressBytes(src)));
  sum = SumWords(AsBytes(AddressBytes(dst)), sum);
  // The protocol is the low byte of a zero-padded word, so it is added as is.
  sum += protocol;
  // The length is split into two 16-bit words so that IPv6's 32-bit upper-layer length fits the
  // same sum; for a 17-byte UDP segment this adds 0 and 17.
  sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff);
  return sum;
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), over the changed 16-bit words.
uint16_t Adjust(uint16_t checksum, std::span<const uint8_t> old_bytes,
                std::span<const uint8_t> new_bytes) {
  // Works in ones' complement: ~HC restores the sum the checksum stood for, each old word is taken
  // out by adding its complement, and each new word is added; old_bytes and new_bytes must have
  // the same even length, since an odd last byte is skipped.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  for (std::size_t i = 0; i + 1 < old_bytes.size(); i += 2) {
    sum += static_cast<uint16_t>(~Get16(&old_bytes[i]));
    sum += Get16(&new_bytes[i]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

ParseResult ParseTransport(std::span<const uint8_t> pkt, PacketInfo& info) {
  const std::size_t off = info.transport_offset;
  if (info.protocol == kProtoUdp) {
    // The UDP header must lie inside the IP packet's own length, not just the buffer.
    if (info.length < off + kUdpHeader) return ParseResult::kMalformed;
    const uint8_t* h = pkt.data() + off;
    if (Get16(h + 4) < kUdpHeader || off + Get16(h + 4) > info.length)
      return ParseResult::kMalformed;
    info.src.port = Get16(h);
    info.dst.port = Get16(h + 2);
    info.payload_offset = off + kUdpHeader;
    // The IP length is trimmed to the UDP length; for example, a 20-byte IPv4 header with a UDP
    // length of 17 gives payload_offset 28 and length 37.
    info.length = off + Get16(h + 4);
  } else if (info.protocol == kProtoTcp) {
    if (info.length < off + kTcpMinHeader) return ParseResult::kMalformed;
    const uint8_t* h = pkt.data() + off;
    // The data-offset nibble counts 32-bit words: 5 gives the minimum 20 bytes and 15 the maximum
    // 60.
    std::size_t header = static_cast<std::size_t>(h[12] >> 4) * 4;
    if (header < kTcpMinHeader || off + header > info.length) return ParseResult::kMalformed;
    info.src.port = Get16(h);
    info.dst.port = Get16(h + 2);
    // Byte 13 holds the low flag bits that the kTcp constants test.
    info.tcp_flags = h[13];
    info.payload_offset = off + header;
  } else {
    // Other protocols such as ICMP keep ports of 0, and their payload begins at the transport
    // header.
    info.payload_offset = off;
  }
  return ParseResult::kOk;
}

// Where the transport checksum sits, relative to the transport header.
std::size_t ChecksumField(uint8_t protocol) { return protocol == kProtoTcp ? 16 : 6; }

}  // namespace

std::string ToString(const Endpoint& e) { return JoinHostPort(e.ip.to_string(), e.port); }

uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Get16(&data[i]);
  // An odd final byte counts as the high half of a word padded with zero.
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}

uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Folding adds the carries back; for example, 0x1fffe folds to 0xffff and inverts to 0, which is
  // what data including a correct checksum sums to.
  return static_cast<uint16_t>(~sum);
}

ParseResult Parse(std::span<const uint8_t> pkt, PacketInfo& info) {
  // Resetting first means a rejected packet keeps no fields from an earlier parse.
  info = PacketInfo{};
  if (pkt.empty()) return ParseResult::kMalformed;
  info.version = pkt[0] >> 4;
  if (info.version == 4) {
    if (pkt.size() < kIpv4MinHeader) return ParseResult::kMalformed;
    // The IHL counts 32-bit words, so options are skipped; an IHL of 5 gives 20 bytes.
    std::size_t header = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    std::size_t total = Get16(&pkt[2]);
    if (header < kIpv4MinHeader || total < header || total > pkt.size())
      return ParseResult::kMalformed;
    uint16_t frag = Get16(&pkt[6]);
    // 0x2000 is the more-fragments bit and 0x1fff the offset; either one marks a fragment, whose
    // transport header may be absent.
    if ((frag & 0x2000) || (frag & 0x1fff)) return ParseResult::kFragment;
    info.protocol = pkt[9];
    info.src.ip = ReadAddress(&pkt[12], 4);
    info.dst.ip = ReadAddress(&pkt[16], 4);
    info.transport_offset = header;
    info.length = total;
  } else if (info.version == 6) {
    if (pkt.size() < kIpv6Header) return ParseResult::kMalformed;
    // The payload length excludes the fixed 40-byte header, so the header is added back.
    std::size_t total = kIpv6Header + Get16(&pkt[4]);
    if (total > pkt.size()) return ParseResult::kMalformed;
    info.protocol = pkt[6];
    if (info.protocol == 44) return ParseResult::kFragment;
    // Any other next-header value is an extension header or an unlisted protocol, and no extension
    // chain is walked.
    if (info.protocol != kProtoTcp && info.protocol != kProtoUdp && info.protocol != kProtoIcmpV6)
      return ParseResult::kUnsupported;
    info.src.ip = ReadAddress(&pkt[8], 6);
    info.dst.ip = ReadAddress(&pkt[24], 6);
    info.transport_offset = kIpv6Header;
    info.length = total;
  } else {
    return ParseResult::kMalformed;
  }
  return ParseTransport(pkt, info);
}

bool ChecksumsValid(std::span<const uint8_t> pkt, const PacketInfo& info) {
  // A correct IPv4 header, checksum included, sums to 0xffff, which FoldChecksum turns into 0.
  if (info.version == 4 && FoldChecksum(SumWords(pkt.subspan(0, info.transport_offset))) != 0)
    return false;
  if (info.protocol != kProtoTcp && info.protocol != kProtoUdp) return true;
  // info.length bounds the segment, so a trailing pad after the packet is not summed.
  auto segment = pkt.subspan(info.transport_offset, info.length - info.transport_offset);
  if (info.protocol == kProtoUdp && info.version == 4 && Get16(&segment[6]) == 0) return true;
  uint32_t sum = PseudoSum(info.src.ip, info.dst.ip, info.protocol, segment.size());
  return FoldChecksum(SumWords(segment, sum)) == 0;
}

void Rewrite(std::span<uint8_t> pkt, PacketInfo& info, const Endpoint& src, const Endpoint& dst) {
  const std::size_t addr_off = info.version == 4 ? 12 : 8;
  const std::size_t addr_len = info.version == 4 ? 4 : 16;
  // Old and new words of the pseudo-header addresses and the ports, side by side.
  std::string old_words(pkt.begin() + addr_off, pkt.begin() + addr_off + 2 * addr_len);
  // Source and destination addresses are adjacent in both headers (bytes 12-19 in IPv4, 8-39 in
  // IPv6), so one copy covers both; the new endpoints must be of the packet's family for the two
  // strings to have the same length.
  std::string new_words = AddressBytes(src.ip) + AddressBytes(dst.ip);
  std::memcpy(&pkt[addr_off], new_words.data(), new_words.size());
  if (info.version == 4) {
    uint16_t hc = Get16(&pkt[10]);
    // The IPv4 header checksum covers the addresses but not the ports, so it is adjusted before
    // the ports are appended.
    Put16(&pkt[10], Adjust(hc, AsBytes(old_words), AsBytes(new_words)));
  }
  if (info.protocol == kProtoTcp || info.protocol == kProtoUdp) {
    uint8_t* th = &pkt[info.transport_offset];
    // The ports are captured before and after they are overwritten, so the transport checksum is
    // adjusted for addresses and ports in one pass.
    old_words.append(reinterpret_cast<const char*>(th), 4);
    Put16(th, src.port);
    Put16(th + 2, dst.port);
    new_words.append(reinterpret_cast<const char*>(th), 4);
    uint8_t* field = th + ChecksumField(info.protocol);
    uint16_t old_sum = Get16(field);
    // A UDP/IPv4 checksum of zero means "none" and stays so.
    if (!(info.protocol == kProtoUdp && info.version == 4 && old_sum == 0)) {
      uint16_t sum = Adjust(old_sum, AsBytes(old_words), AsBytes(new_words));
      // In UDP a zero checksum means none, so a computed zero is sent as 0xffff, the same value in
      // ones' complement.
      if (info.protocol == kProtoUdp && sum == 0) sum = 0xffff;
      Put16(field, sum);
    }
  }
  // Offsets in info stay valid, since no byte is inserted or removed.
  info.src = src;
  info.dst = dst;
}

std::string BuildUdp(const Endpoint& src, const Endpoint& dst, std::string_view payload) {
  const bool v4 = src.ip.is_v4();
  const std::size_t ip_len = v4 ? kIpv4MinHeader : kIpv6Header;
  const std::size_t udp_len = kUdpHeader + payload.size();
  std::string out(ip_len + udp_len, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::string addrs = AddressBytes(src.ip) + AddressBytes(dst.ip);
  if (v4) {
    // 0x45 is version 4 with a 5-word (20-byte) header; identification, flags and checksum stay
    // zero here.
    p[0] = 0x45;
    Put16(p + 2, static_cast<uint16_t>(ip_len + udp_len));
    p[8] = 64;
    p[9] = kProtoUdp;
    std::memcpy(p + 12, addrs.data(), addrs.size());
    // The header checksum is summed while its own field is still zero.
    Put16(p + 10, FoldChecksum(SumWords({p, ip_len})));
  } else {
    // 0x60 is version 6 with zero traffic class and flow label.
    p[0] = 0x60;
    Put16(p + 4, static_cast<uint16_t>(udp_len));
    p[6] = kProtoUdp;
    p[7] = 64;
    std::memcpy(p + 8, addrs.data(), addrs.size());
  }
  uint8_t* u = p + ip_len;
  Put16(u, src.port);
  Put16(u + 2, dst.port);
  Put16(u + 4, static_cast<uint16_t>(udp_len));
  std::memcpy(u + kUdpHeader, payload.data(), payload.size());
  // The UDP checksum covers pseudo-header, header and payload while its own field is zero; for
  // example, "hello udp" gives a udp_len of 17 and an IPv4 packet of 37 bytes.
  uint16_t sum =
      FoldChecksum(SumWords({u, udp_len}, PseudoSum(src.ip, dst.ip, kProtoUdp, udp_len)));
  Put16(u + 6, sum == 0 ? 0xffff : sum);
  return out;
}

}  // namespace core::tun
