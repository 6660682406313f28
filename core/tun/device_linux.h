// The virtual interface itself on Linux: /dev/net/tun (IFF_TUN, no packet
// information header), its addresses, MTU and link state through rtnetlink.
#pragma once

#include <string>
#include <string_view>

#include "core/net/asio.h"
#include "core/tun/netlink_linux.h"

namespace core::tun {

// Interface names we accept: 1-15 of [A-Za-z0-9_.-], not "." or "..".
bool ValidDeviceName(std::string_view name);

// Creates the TUN device `name` and returns its non-blocking descriptor, or
// -1 with `error` set. A leftover persistent TUN device of that name is
// removed first (with its routes); a name held by another program or by an
// interface that is not a TUN device is refused, never taken over. The
// device is not persistent: it disappears with its routes when the
// descriptor is closed, also when the process is killed.
int OpenTunDevice(const std::string& name, std::string& error);

// Adds ip/prefix to the interface (IPv6 without duplicate detection, so the
// address is usable at once).
error_code AddAddress(netlink::Socket& nl, int ifindex, const asio::ip::address& ip, int prefix);
// Sets the MTU and brings the link up.
error_code SetLinkUp(netlink::Socket& nl, int ifindex, int mtu);

}  // namespace core::tun
