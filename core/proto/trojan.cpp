/*
 * Builds the Trojan connection header and encodes and parses UDP records, reusing the SOCKS5
 * address layout. PasswordHash supplies the hex digest that EncodeRequest places first. ParseUdp
 * reads one record from the front of a stream and reports its size, so a caller can walk
 * consecutive records.
 */
#include "core/proto/trojan.h"

#include <openssl/evp.h>

namespace core::proto::trojan {

std::string PasswordHash(std::string_view password) {
  // A SHA-224 digest is 28 bytes, which becomes 56 hex digits.
  unsigned char digest[28];
  EVP_Digest(password.data(), password.size(), digest, nullptr, EVP_sha224(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

std::string EncodeRequest(std::string_view password_hash, uint8_t cmd, const SocksAddr& addr) {
  std::string out(password_hash);
  out += "\r\n";
  out += static_cast<char>(cmd);
  out += socks5::EncodeAddr(addr);
  out += "\r\n";
  return out;
}

std::string EncodeUdp(const SocksAddr& addr, std::string_view payload) {
  std::string out = socks5::EncodeAddr(addr);
  // Big-endian 16-bit length, so one record carries at most 65535 payload bytes.
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  out += "\r\n";
  out.append(payload);
  return out;
}

ParseStatus ParseUdp(std::string_view in, SocksAddr& addr, std::string_view& payload,
                     std::size_t& consumed) {
  std::size_t used = 0;
  ParseStatus st = socks5::ParseAddr(in, addr, used);
  if (st != ParseStatus::kOk) return st;
  // The 2-byte length and the CRLF must both be present before either is checked.
  if (in.size() < used + 4) return ParseStatus::kNeedMore;
  std::size_t len = (static_cast<uint8_t>(in[used]) << 8) | static_cast<uint8_t>(in[used + 1]);
  // A wrong CRLF is bad; bytes still missing are only incomplete.
  if (in.substr(used + 2, 2) != "\r\n") return ParseStatus::kBad;
  used += 4;
  if (in.size() < used + len) return ParseStatus::kNeedMore;
  payload = in.substr(used, len);
  // consumed covers address, length, CRLF and payload, so the next record starts right after it.
  consumed = used + len;
  return ParseStatus::kOk;
}

}  // namespace core::proto::trojan
