// Trojan framing as pure functions over bytes. A connection starts with
//   hex(SHA-224(password)) CRLF  CMD  ATYP ADDR PORT  CRLF
// (the address as in SOCKS5); UDP then travels as
//   ATYP ADDR PORT  LENGTH(u16, big-endian)  CRLF  PAYLOAD
// records on the same TLS stream.
#pragma once

#include <string>
#include <string_view>

#include "core/proto/socks.h"

namespace core::proto::trojan {

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdUdpAssociate = 0x03;

// The 56 lowercase hex digits of SHA-224(password).
std::string PasswordHash(std::string_view password);

std::string EncodeRequest(std::string_view password_hash, uint8_t cmd, const SocksAddr& addr);

std::string EncodeUdp(const SocksAddr& addr, std::string_view payload);
// One UDP record from the front of `in`; payload points into in.
ParseStatus ParseUdp(std::string_view in, SocksAddr& addr, std::string_view& payload,
                     std::size_t& consumed);

}  // namespace core::proto::trojan
