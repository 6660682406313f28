/*
 * Stores the auto-detected interface name behind a mutex and binds outbound TCP and UDP sockets to
 * the configured name or, when that is empty, to the stored one. When both are empty no binding
 * happens and a success code comes back, so callers need no separate check.
 */
#include "core/net/bind.h"

#include <mutex>

namespace core::net {
namespace {

std::mutex auto_mu;
std::string auto_interface;  // guarded by auto_mu

template <typename Socket>
error_code Bind(Socket& socket, const std::string& configured) {
  std::string name = OutboundInterface(configured);
  if (name.empty()) return {};
  return BindToInterface(socket, name);
}

}  // namespace

void SetAutoInterface(std::string name) {
  std::lock_guard lock(auto_mu);
  auto_interface = std::move(name);
}

std::string AutoInterface() {
  std::lock_guard lock(auto_mu);
  return auto_interface;
}

std::string OutboundInterface(const std::string& configured) {
  return configured.empty() ? AutoInterface() : configured;
}

error_code BindOutbound(tcp::socket& socket, const std::string& configured) {
  return Bind(socket, configured);
}
error_code BindOutbound(udp::socket& socket, const std::string& configured) {
  return Bind(socket, configured);
}

}  // namespace core::net
