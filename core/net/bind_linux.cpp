// Interface binding on Linux: SO_BINDTODEVICE.
#include <sys/socket.h>

#include "core/net/bind.h"

namespace core::net {
namespace {

template <typename Socket>
error_code Bind(Socket& socket, const std::string& name) {
  // SO_BINDTODEVICE takes the name with an explicit length, so no terminating null is passed; a
  // failure is returned as the errno it sets.
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  return {};
}

}  // namespace

// Both socket kinds share the one template.
error_code BindToInterface(tcp::socket& socket, const std::string& name) {
  return Bind(socket, name);
}
error_code BindToInterface(udp::socket& socket, const std::string& name) {
  return Bind(socket, name);
}

}  // namespace core::net
