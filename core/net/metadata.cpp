/*
 * Turns connection metadata into the text used in logs and dials, and normalises IP literals so an
 * IPv4-mapped IPv6 address comes out as plain IPv4.
 */
#include "core/net/metadata.h"

namespace core {

std::string_view NetworkName(Network n) { return n == Network::kTcp ? "tcp" : "udp"; }

std::string_view InboundTypeName(InboundType t) {
  switch (t) {
    case InboundType::kHttp:
      return "HTTP";
    case InboundType::kHttpConnect:
      // The CONNECT-style HTTP listener is named HTTPS.
      return "HTTPS";
    case InboundType::kSocks4:
      return "Socks4";
    case InboundType::kSocks5:
      return "Socks5";
    case InboundType::kTun:
      return "Tun";
    case InboundType::kInner:
      return "Inner";
  }
  return "Unknown";
}

std::string Metadata::Destination() const {
  if (!host.empty()) return host;
  // With neither a host nor an address this is empty, and RemoteAddress then gives just ":" and
  // the port.
  return dst_ip ? dst_ip->to_string() : std::string();
}

std::string Metadata::RemoteAddress() const { return JoinHostPort(Destination(), dst_port); }

std::optional<asio::ip::address> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    // "[::1]" becomes "::1"; a text with only one bracket is left for make_address to reject.
    text = text.substr(1, text.size() - 2);
  }
  error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmap(addr);
}

asio::ip::address Unmap(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace core
