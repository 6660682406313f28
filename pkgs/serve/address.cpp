/*
 * Turns a "host:port" string into a TCP endpoint and refuses any host that is not a loopback
 * address, so the server can only be bound locally. The port must be all decimal digits and at
 * most 65535. Brackets around an IPv6 host are removed, and the name localhost becomes the IPv4
 * loopback.
 */
#include <charconv>

#include "pkgs/serve/serve.h"

namespace serve {

errors::Result<boost::asio::ip::tcp::endpoint> ParseLoopbackAddress(std::string_view address) {
  auto refuse = [&](std::string_view why) {
    return errors::Errorf("serve address \"{}\": {}", address, why);
  };
  // The last colon splits host from port, so "[::1]:0" gives host "[::1]" and port "0".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return refuse("want host:port, e.g. 127.0.0.1:0");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing junk such as "8x", which from_chars would otherwise stop
  // before.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return refuse("invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::asio::ip::address ip;
  if (host == "localhost") {
    ip = boost::asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code parse_error;
    ip = boost::asio::ip::make_address(std::string(host), parse_error);
    if (parse_error) return refuse("not an IP address");
  }
  if (!ip.is_loopback()) return refuse("only a loopback address may be served");
  return boost::asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace serve
