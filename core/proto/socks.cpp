/*
 * Encodes and parses SOCKS5 greetings, RFC 1929 user/password messages, requests, replies and UDP
 * headers, and SOCKS4/4a requests. Each parser reads from the front of a buffer and reports how
 * many bytes one message used, so a caller can strip it and keep any trailing bytes. ParseAddr and
 * EncodeAddr hold the shared ATYP/address/port layout that requests, replies, UDP datagrams and
 * the Trojan framing reuse. Output fields may already be partly written when a parser returns
 * kNeedMore or kBad, so callers should read them only after kOk.
 */
#include "core/proto/socks.h"

#include <array>
#include <boost/asio/ip/address.hpp>

namespace core::proto {
namespace {

// SOCKS5 length fields are a single byte, so domains, user names and passwords are truncated to
// 255 bytes when encoded.
constexpr std::size_t kMaxField = 255;
// Longest SOCKS4 user id or 4a host kept buffered without its NUL before the request is rejected
// as bad.
constexpr std::size_t kMaxSocks4Field = 255;

// Casts to unsigned so bytes of 0x80 and above are not sign-extended when shifted or compared.
uint8_t Byte(std::string_view in, std::size_t i) { return static_cast<uint8_t>(in[i]); }

// Big-endian: bytes 0x01 0xbb give 443. The caller must ensure that i + 1 is in range.
uint16_t Port(std::string_view in, std::size_t i) {
  return static_cast<uint16_t>(Byte(in, i) << 8 | Byte(in, i + 1));
}

void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

}  // namespace

namespace socks5 {

ParseStatus ParseGreeting(std::string_view in, Greeting& out) {
  // With fewer than two bytes, an empty buffer or a lone version 5 may still grow into a greeting;
  // any other first byte is bad at once, so non-SOCKS traffic such as "GET" fails early.
  if (in.size() < 2)
    return in.empty() || Byte(in, 0) == kVersion ? ParseStatus::kNeedMore : ParseStatus::kBad;
  // A greeting that offers zero methods is bad.
  if (Byte(in, 0) != kVersion || Byte(in, 1) == 0) return ParseStatus::kBad;
  std::size_t n = Byte(in, 1);
  // For example, "\x05\x02\x00" needs a fourth byte before both methods are present.
  if (in.size() < 2 + n) return ParseStatus::kNeedMore;
  out.methods.assign(in.begin() + 2, in.begin() + 2 + n);
  out.consumed = 2 + n;
  return ParseStatus::kOk;
}

// Message length by ATYP: 1 (IPv4) is 7 bytes, 4 (IPv6) is 19, 3 (domain) is 2 + n + 2, so
// "example.com" takes 15. The port is always the last two bytes.
ParseStatus ParseAddr(std::string_view in, SocksAddr& out, std::size_t& consumed) {
  if (in.empty()) return ParseStatus::kNeedMore;
  uint8_t atyp = Byte(in, 0);
  std::size_t len;
  if (atyp == 1) {
    len = 1 + 4 + 2;
    if (in.size() < len) return ParseStatus::kNeedMore;
    boost::asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; ++i) b[i] = Byte(in, 1 + i);
    out.host = boost::asio::ip::address_v4(b).to_string();
    out.is_domain = false;
  } else if (atyp == 4) {
    len = 1 + 16 + 2;
    if (in.size() < len) return ParseStatus::kNeedMore;
    boost::asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i) b[i] = Byte(in, 1 + i);
    out.host = boost::asio::ip::address_v6(b).to_string();
    out.is_domain = false;
  } else if (atyp == 3) {
    if (in.size() < 2) return ParseStatus::kNeedMore;
    std::size_t n = Byte(in, 1);
    // An empty domain is bad, not incomplete.
    if (n == 0) return ParseStatus::kBad;
    len = 2 + n + 2;
    if (in.size() < len) return ParseStatus::kNeedMore;
    out.host.assign(in.substr(2, n));
    out.is_domain = true;
  } else {
    return ParseStatus::kBad;
  }
  out.port = Port(in, len - 2);
  consumed = len;
  return ParseStatus::kOk;
}

std::string EncodeAddr(const SocksAddr& addr) {
  std::string out;
  boost::system::error_code ec;
  auto ip =
      addr.is_domain ? boost::asio::ip::address() : boost::asio::ip::make_address(addr.host, ec);
  if (!addr.is_domain && !ec && ip.is_v4()) {
    out += '\x01';
    for (auto b : ip.to_v4().to_bytes()) out += static_cast<char>(b);
  } else if (!addr.is_domain && !ec && ip.is_v6()) {
    out += '\x04';
    for (auto b : ip.to_v6().to_bytes()) out += static_cast<char>(b);
  } else {
    std::string_view host = std::string_view(addr.host).substr(0, kMaxField);
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  PutPort(out, addr.port);
  return out;
}

ParseStatus ParseRequest(std::string_view in, Request& out) {
  if (in.size() < 3) {
    return in.empty() || Byte(in, 0) == kVersion ? ParseStatus::kNeedMore : ParseStatus::kBad;
  }
  // Byte 2 is the reserved byte and must be zero.
  if (Byte(in, 0) != kVersion || Byte(in, 2) != 0) return ParseStatus::kBad;
  out.cmd = Byte(in, 1);
  std::size_t n = 0;
  // ParseAddr's kNeedMore or kBad is passed through unchanged, so a partial address keeps the
  // whole request incomplete.
  ParseStatus st = ParseAddr(in.substr(3), out.addr, n);
  if (st != ParseStatus::kOk) return st;
  out.consumed = 3 + n;
  return ParseStatus::kOk;
}

std::string EncodeReply(uint8_t rep, const SocksAddr& bound) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(rep), '\0'};
  return out + EncodeAddr(bound);
}

// Unlike ParseRequest, any input under three bytes is only incomplete, and the reserved byte is
// not checked; rep is set before the address is known to be complete.
ParseStatus ParseReply(std::string_view in, uint8_t& rep, SocksAddr& bound, std::size_t& consumed) {
  if (in.size() < 3) return ParseStatus::kNeedMore;
  if (Byte(in, 0) != kVersion) return ParseStatus::kBad;
  rep = Byte(in, 1);
  std::size_t n = 0;
  ParseStatus st = ParseAddr(in.substr(3), bound, n);
  if (st != ParseStatus::kOk) return st;
  consumed = 3 + n;
  return ParseStatus::kOk;
}

std::string EncodeGreeting(bool offer_user_pass) {
  // Version, method count, then the methods: no-auth, plus 0x02 for user/password when offered.
  if (offer_user_pass) return std::string("\x05\x02\x00\x02", 4);
  return std::string("\x05\x01\x00", 3);
}

std::string EncodeRequest(uint8_t cmd, const SocksAddr& addr) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(cmd), '\0'};
  return out + EncodeAddr(addr);
}

std::string EncodeUserPass(std::string_view user, std::string_view pass) {
  user = user.substr(0, kMaxField);
  pass = pass.substr(0, kMaxField);
  // Sub-negotiation version 1, then length-prefixed user and password.
  std::string out{'\x01', static_cast<char>(user.size())};
  out += user;
  out += static_cast<char>(pass.size());
  out += pass;
  return out;
}

// Each length byte is read only after a size check shows it is present. "user"/"0123" takes 3 + 4
// + 4 = 11 bytes, so a 5-byte prefix is incomplete. Zero-length names and passwords are accepted.
ParseStatus ParseUserPass(std::string_view in, UserPass& out) {
  if (in.empty()) return ParseStatus::kNeedMore;
  if (Byte(in, 0) != 1) return ParseStatus::kBad;
  if (in.size() < 2) return ParseStatus::kNeedMore;
  std::size_t ulen = Byte(in, 1);
  if (in.size() < 3 + ulen) return ParseStatus::kNeedMore;
  std::size_t plen = Byte(in, 2 + ulen);
  if (in.size() < 3 + ulen + plen) return ParseStatus::kNeedMore;
  out.user.assign(in.substr(2, ulen));
  out.pass.assign(in.substr(3 + ulen, plen));
  out.consumed = 3 + ulen + plen;
  return ParseStatus::kOk;
}

std::string EncodeUdp(const SocksAddr& addr, std::string_view payload) {
  // RSV RSV FRAG, all zero: this side sends only unfragmented datagrams.
  std::string out("\0\0\0", 3);
  out += EncodeAddr(addr);
  out += payload;
  return out;
}

ParseStatus ParseUdp(std::string_view in, UdpPacket& out) {
  // A datagram is complete by itself: a short one is bad, never "need more".
  if (in.size() < 4 || Byte(in, 2) != 0) return ParseStatus::kBad;
  std::size_t n = 0;
  // Even an incomplete address is bad here, since no more bytes of this datagram can arrive.
  if (ParseAddr(in.substr(3), out.addr, n) != ParseStatus::kOk) return ParseStatus::kBad;
  // payload is a view into in, so the caller's buffer must outlive it.
  out.payload = in.substr(3 + n);
  return ParseStatus::kOk;
}

}  // namespace socks5

namespace socks4 {

// SOCKS4 layout: VN, CD, port (2), IPv4 (4), then a NUL-terminated user id, and for 4a a
// NUL-terminated host after that.
ParseStatus ParseRequest(std::string_view in, Request& out) {
  if (in.empty()) return ParseStatus::kNeedMore;
  if (Byte(in, 0) != 4) return ParseStatus::kBad;
  // Nine bytes are the 8-byte fixed header plus at least the user id's NUL.
  if (in.size() < 9) return ParseStatus::kNeedMore;
  out.cmd = Byte(in, 1);
  out.addr.port = Port(in, 2);
  std::array<unsigned char, 4> ip{Byte(in, 4), Byte(in, 5), Byte(in, 6), Byte(in, 7)};
  std::size_t user_end = in.find('\0', 8);
  if (user_end == std::string_view::npos) {
    // With no NUL yet, a user id longer than 255 bytes is bad; a shorter one may still be
    // completed.
    return in.size() - 8 > kMaxSocks4Field ? ParseStatus::kBad : ParseStatus::kNeedMore;
  }
  out.user.assign(in.substr(8, user_end - 8));
  // 0.0.0.x with x != 0 marks SOCKS4a: a domain name follows the user id.
  bool is_4a = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
  if (!is_4a) {
    out.addr.host = boost::asio::ip::address_v4(ip).to_string();
    out.addr.is_domain = false;
    out.consumed = user_end + 1;
    return ParseStatus::kOk;
  }
  std::size_t host_end = in.find('\0', user_end + 1);
  if (host_end == std::string_view::npos) {
    // Counts the bytes after the user id's NUL, plus the NUL itself, against the same 255-byte
    // limit.
    return in.size() - user_end > kMaxSocks4Field ? ParseStatus::kBad : ParseStatus::kNeedMore;
  }
  // A 4a host that is empty (two NULs in a row) is bad.
  if (host_end == user_end + 1) return ParseStatus::kBad;
  out.addr.host.assign(in.substr(user_end + 1, host_end - user_end - 1));
  out.addr.is_domain = true;
  out.consumed = host_end + 1;
  return ParseStatus::kOk;
}

std::string EncodeReply(uint8_t status) {
  // VN 0, the status, then six zero bytes where the port and IPv4 address would go.
  return std::string{'\0', static_cast<char>(status), 0, 0, 0, 0, 0, 0};
}

}  // namespace socks4
}  // namespace core::proto
