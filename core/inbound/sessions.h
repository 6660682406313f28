// Private to the inbound module: the protocol sessions.
#pragma once

#include "core/inbound/inbound.h"
#include "core/net/stream.h"
#include "core/proto/socks.h"

namespace core::inbound {

// How long a client may take to send its request.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long a kept-alive HTTP client connection may wait for its next request.
constexpr auto kKeepAliveIdle = std::chrono::seconds(60);

struct Client {
  std::unique_ptr<Stream> stream;
  asio::ip::address src_ip, local_ip;
  uint16_t src_port = 0, local_port = 0;
  std::string buf;  // bytes read but not yet used
  // Closes the stream unless the handshake (first byte to request) ends in
  // time; one timer for the whole handshake. Reset it before moving `stream`.
  std::unique_ptr<Deadline> handshake;
};

// Serves an accepted connection whose endpoints are already known;
// no_delay_set: the socket has TCP_NODELAY already.
awaitable<void> ServeSession(Kind kind, tcp::socket socket, const tcp::endpoint& peer,
                             const tcp::endpoint& local, bool no_delay_set, tunnel::Tunnel& tunnel);
awaitable<void> ServeSocks5(Client& c, tunnel::Tunnel& tunnel);
awaitable<void> ServeSocks4(Client& c, tunnel::Tunnel& tunnel);
awaitable<void> ServeHttp(Client& c, tunnel::Tunnel& tunnel);

// Metadata for a destination a client named.
Metadata MetadataFor(const Client& c, InboundType type, const proto::SocksAddr& dst);
// Reads into c.buf until `parse` stops asking for more (returns its status).
template <typename Parse>
awaitable<proto::ParseStatus> ReadUntilParsed(Client& c, Parse parse, error_code& ec) {
  while (true) {
    proto::ParseStatus st = parse(std::string_view(c.buf));
    if (st != proto::ParseStatus::kNeedMore) co_return st;
    co_await ReadAtLeast(*c.stream, c.buf, c.buf.size() + 1, ec);
    if (ec) co_return proto::ParseStatus::kBad;
  }
}

}  // namespace core::inbound
