// IPv4/IPv6 packets carrying TCP or UDP, as the virtual interface hands them
// over: parsing, rewriting addresses and ports with incremental checksum
// fix-up (RFC 1624), and building UDP packets. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/net/asio.h"

namespace core::tun {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;

// TCP flag bits.
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

struct Endpoint {
  asio::ip::address ip;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend bool operator<(const Endpoint& a, const Endpoint& b) {
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.port < b.port;
  }
};
std::string ToString(const Endpoint& e);  // "1.2.3.4:5", "[::1]:5"

// Where the parts of one packet lie. Offsets count from the packet's start.
struct PacketInfo {
  int version = 0;       // 4 or 6
  uint8_t protocol = 0;  // kProtoTcp, kProtoUdp, ...
  std::size_t transport_offset = 0;
  std::size_t payload_offset = 0;  // TCP/UDP payload
  std::size_t length = 0;          // the IP packet's own length (may be below the buffer's)
  Endpoint src, dst;               // ports 0 for other protocols
  uint8_t tcp_flags = 0;
};

enum class ParseResult {
  kOk,
  kMalformed,    // too short, bad lengths, wrong version
  kFragment,     // an IPv4 fragment or an IPv6 fragment header
  kUnsupported,  // IPv6 extension headers other than none
};

// Parses the IP header and, for TCP and UDP, the transport header.
ParseResult Parse(std::span<const uint8_t> packet, PacketInfo& info);

// The Internet checksum (RFC 1071) of `data` added to `sum` (not inverted).
uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t FoldChecksum(uint32_t sum);  // folds and inverts

// True when the IPv4 header checksum and the TCP/UDP checksum verify
// (a UDP/IPv4 checksum of zero means "none" and passes).
bool ChecksumsValid(std::span<const uint8_t> packet, const PacketInfo& info);

// Replaces source and destination (same family as the packet) and fixes the
// IPv4 header checksum and the TCP/UDP checksum incrementally. `info` is
// updated to the new endpoints.
void Rewrite(std::span<uint8_t> packet, PacketInfo& info, const Endpoint& src, const Endpoint& dst);

// A complete IPv4 or IPv6 UDP packet (both endpoints of the same family),
// TTL/hop limit 64, checksums filled in.
std::string BuildUdp(const Endpoint& src, const Endpoint& dst, std::string_view payload);

}  // namespace core::tun
