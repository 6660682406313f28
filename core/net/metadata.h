// What the core knows about one connection before it picks a route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/net/asio.h"

namespace core {

enum class Network { kTcp, kUdp };

// Which listener took the connection.
enum class InboundType { kHttp, kHttpConnect, kSocks4, kSocks5, kTun, kInner };

std::string_view NetworkName(Network n);          // "tcp", "udp"
std::string_view InboundTypeName(InboundType t);  // "HTTP", "HTTPS", "Socks4", "Socks5", ...

struct Metadata {
  Network network = Network::kTcp;
  InboundType type = InboundType::kSocks5;
  asio::ip::address src_ip;
  uint16_t src_port = 0;
  // The destination as the client named it: a domain name, or empty when the
  // client gave an address.
  std::string host;
  // The destination address: given by the client, or resolved for an IP rule.
  std::optional<asio::ip::address> dst_ip;
  uint16_t dst_port = 0;
  // True once a name resolution was tried for this connection (even if it failed).
  bool resolve_tried = false;

  // host if set, otherwise the address text.
  std::string Destination() const;
  // "host:port" with IPv6 addresses in brackets.
  std::string RemoteAddress() const;
};

// Parses an IP literal (with or without brackets); nullopt for a name.
std::optional<asio::ip::address> ParseIp(std::string_view text);
// Strips an IPv4-mapped IPv6 address down to IPv4.
asio::ip::address Unmap(const asio::ip::address& addr);
// "host:port" with brackets around IPv6 literals.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace core
