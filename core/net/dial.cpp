/*
 * Tries each address in order with a new socket bound to the outbound interface, races the connect
 * against a Deadline that closes the socket, and returns the first connected stream.
 */
#include "core/net/dial.h"

#include "core/net/bind.h"

namespace core::net {

awaitable<std::unique_ptr<TcpStream>> DialFirst(const std::vector<asio::ip::address>& addrs,
                                                uint16_t port, const std::string& interface_name,
                                                std::chrono::milliseconds timeout, error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : addrs) {
    tcp::socket socket(ex);
    socket.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec) continue;
    ec = BindOutbound(socket, interface_name);
    // A binding failure ends the whole dial instead of moving on to the next address.
    if (ec) co_return nullptr;
    // The deadline closes the socket, which ends the pending connect.
    Deadline deadline(ex, timeout, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    co_await socket.async_connect(tcp::endpoint(addr, port),
                                  asio::redirect_error(use_awaitable, ec));
    if (deadline.expired()) ec = asio::error::timed_out;
    if (!ec) co_return std::make_unique<TcpStream>(std::move(socket));
  }
  // With an empty address list ec keeps whatever value the caller passed in.
  co_return nullptr;
}

}  // namespace core::net
