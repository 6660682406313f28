// SOCKS4/4a and SOCKS5 (RFC 1928, RFC 1929) messages as pure functions over
// bytes. Parsers return kNeedMore when the input is a prefix of a valid
// message, kBad when it can never become one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::proto {

enum class ParseStatus { kOk, kNeedMore, kBad };

// A destination as SOCKS carries it: a domain name or an IP literal.
struct SocksAddr {
  std::string host;  // domain, or IPv4/IPv6 text
  bool is_domain = false;
  uint16_t port = 0;
  bool operator==(const SocksAddr&) const = default;
};

namespace socks5 {
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNone = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdUdpAssociate = 3;
constexpr uint8_t kRepSucceeded = 0;
constexpr uint8_t kRepGeneralFailure = 1;
constexpr uint8_t kRepNotAllowed = 2;
constexpr uint8_t kRepHostUnreachable = 4;
constexpr uint8_t kRepConnectionRefused = 5;
constexpr uint8_t kRepCommandNotSupported = 7;
constexpr uint8_t kRepAddressNotSupported = 8;

struct Greeting {
  std::vector<uint8_t> methods;
  std::size_t consumed = 0;
};
ParseStatus ParseGreeting(std::string_view in, Greeting& out);

struct Request {
  uint8_t cmd = 0;
  SocksAddr addr;
  std::size_t consumed = 0;
};
ParseStatus ParseRequest(std::string_view in, Request& out);
// A reply to a request (the same layout as a request, with REP in place of CMD).
std::string EncodeReply(uint8_t rep, const SocksAddr& bound);
ParseStatus ParseReply(std::string_view in, uint8_t& rep, SocksAddr& bound, std::size_t& consumed);

// The address part alone: ATYP, address, port.
std::string EncodeAddr(const SocksAddr& addr);
ParseStatus ParseAddr(std::string_view in, SocksAddr& out, std::size_t& consumed);

// Client side.
std::string EncodeGreeting(bool offer_user_pass);
std::string EncodeRequest(uint8_t cmd, const SocksAddr& addr);
// RFC 1929 sub-negotiation; names and passwords are at most 255 bytes.
std::string EncodeUserPass(std::string_view user, std::string_view pass);

struct UserPass {
  std::string user, pass;
  std::size_t consumed = 0;
};
ParseStatus ParseUserPass(std::string_view in, UserPass& out);

// UDP relay datagram: RSV RSV FRAG ATYP ADDR PORT DATA. Fragments are refused.
std::string EncodeUdp(const SocksAddr& addr, std::string_view payload);
struct UdpPacket {
  SocksAddr addr;
  std::string_view payload;
};
ParseStatus ParseUdp(std::string_view in, UdpPacket& out);
}  // namespace socks5

namespace socks4 {
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kGranted = 0x5a;
constexpr uint8_t kRejected = 0x5b;

struct Request {
  uint8_t cmd = 0;
  SocksAddr addr;  // a domain for SOCKS4a
  std::string user;
  std::size_t consumed = 0;
};
ParseStatus ParseRequest(std::string_view in, Request& out);
std::string EncodeReply(uint8_t status);
}  // namespace socks4

}  // namespace core::proto
