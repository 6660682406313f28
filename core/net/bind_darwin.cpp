// Interface binding on macOS: IP_BOUND_IF / IPV6_BOUND_IF by interface index.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/bind.h"

namespace core::net {
namespace {

template <typename Socket>
error_code Bind(Socket& socket, const std::string& name) {
  // if_nametoindex returns 0 for an unknown name, which is reported as the errno it leaves.
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return error_code(errno, boost::system::system_category());
  // IPv6 sockets take IPV6_BOUND_IF and IPv4 sockets IP_BOUND_IF, both by index; the family is
  // read from the socket's local endpoint.
  bool v6 = socket.local_endpoint().protocol().family() == AF_INET6;
  int rc =
      v6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
         : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  if (rc != 0) return error_code(errno, boost::system::system_category());
  return {};
}

}  // namespace

// Both overloads share the template above, which needs only native_handle and local_endpoint.
error_code BindToInterface(tcp::socket& socket, const std::string& name) {
  return Bind(socket, name);
}
error_code BindToInterface(udp::socket& socket, const std::string& name) {
  return Bind(socket, name);
}

}  // namespace core::net
