// Opening the core's own TCP connections to the outside.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/net/asio.h"
#include "core/net/stream.h"

namespace core::net {

// Connects to the first of `addrs` that answers on `port`, trying each in
// turn with `timeout` for each; every socket is bound to the outbound
// interface (see bind.h) so it never loops into the core's own TUN device.
// Returns null and sets ec (the last failure) when none answers.
awaitable<std::unique_ptr<TcpStream>> DialFirst(const std::vector<asio::ip::address>& addrs,
                                                uint16_t port, const std::string& interface_name,
                                                std::chrono::milliseconds timeout, error_code& ec);

}  // namespace core::net
