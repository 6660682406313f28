// The addresses the TUN device uses, in one place. The device holds the
// ".1" address (the source apps use and where the core's listeners sit);
// ".2" is the far side the TCP translation pretends flows come from.
#pragma once

#include "core/net/asio.h"

namespace core::tun {

inline const asio::ip::address kDevice4 = asio::ip::make_address("198.18.0.1");
inline const asio::ip::address kRemote4 = asio::ip::make_address("198.18.0.2");
inline constexpr int kPrefix4 = 30;
inline const asio::ip::address kDevice6 = asio::ip::make_address("fdfe:dcba:9876::1");
inline const asio::ip::address kRemote6 = asio::ip::make_address("fdfe:dcba:9876::2");
inline constexpr int kPrefix6 = 126;

// True for an address of the device's own small networks (198.18.0.0/30,
// fdfe:dcba:9876::/126): never a flow's destination.
inline bool InDeviceNetwork(const asio::ip::address& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & ~0x3u) == (kDevice4.to_v4().to_uint() & ~0x3u);
  auto a = ip.to_v6().to_bytes();
  auto d = kDevice6.to_v6().to_bytes();
  a[15] &= 0xfc;
  d[15] &= 0xfc;
  return a == d;
}

}  // namespace core::tun
