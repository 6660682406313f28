// Binding the core's own outbound sockets to a network interface, so that
// they leave by the real uplink and never loop back into the core's virtual
// interface. The interface is either the profile's "interface-name" or, with
// TUN's "auto-detect-interface", the one that carries the default route
// (kept current by the TUN module through SetAutoInterface).
#pragma once

#include <string>

#include "core/net/asio.h"

namespace core::net {

// Binds a socket to a network interface by name (platform file).
error_code BindToInterface(tcp::socket& socket, const std::string& name);
error_code BindToInterface(udp::socket& socket, const std::string& name);

// The interface found to carry the default route; empty when none is known
// or detection is off. Thread-safe.
void SetAutoInterface(std::string name);
std::string AutoInterface();

// The interface outbound sockets bind to: `configured` when set, otherwise
// the auto-detected one (possibly empty: then no binding).
std::string OutboundInterface(const std::string& configured);

// Binds to OutboundInterface(configured) when there is one.
error_code BindOutbound(tcp::socket& socket, const std::string& configured);
error_code BindOutbound(udp::socket& socket, const std::string& configured);

}  // namespace core::net
