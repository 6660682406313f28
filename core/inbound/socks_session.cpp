// SOCKS5 (CONNECT, UDP ASSOCIATE) and SOCKS4/4a (CONNECT) sessions.
#include <map>

#include "core/inbound/sessions.h"
#include "core/log/log.h"

namespace core::inbound {
namespace {

using proto::ParseStatus;
namespace socks5 = proto::socks5;
namespace socks4 = proto::socks4;

// Caps distinct destinations per UDP association; datagrams to a new destination past this count
// are dropped.
constexpr std::size_t kMaxUdpRoutes = 256;

// Maps a tunnel error text to a SOCKS5 reply code: the rule-rejection text gives not-allowed, any
// text containing "refused" gives connection-refused, and everything else gives host-unreachable.
uint8_t ReplyCodeFor(const std::string& error) {
  if (error == "rejected by rule") return socks5::kRepNotAllowed;
  if (error.find("refused") != std::string::npos) return socks5::kRepConnectionRefused;
  return socks5::kRepHostUnreachable;
}

proto::SocksAddr Bound(const asio::ip::address& ip, uint16_t port) {
  return {Unmap(ip).to_string(), false, port};
}

// One UDP association: datagrams from the client go out through the route of
// their destination; answers come back wrapped for the client.
class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
 public:
  UdpAssociation(udp::socket socket, Client& control, tunnel::Tunnel& tunnel)
      : socket_(std::move(socket)), control_(control), tunnel_(tunnel) {}

  awaitable<void> Run() {
    // 65536 bytes holds any UDP datagram, so none is truncated.
    std::array<char, 65536> packet;
    while (true) {
      error_code ec;
      udp::endpoint sender;
      std::size_t n = co_await socket_.async_receive_from(asio::buffer(packet), sender,
                                                          asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      // Only the client that asked for the association may use it.
      if (Unmap(sender.address()) != Unmap(control_.src_ip)) continue;
      // Only the IP is checked, so the latest sending port becomes where answers go.
      client_ = sender;
      socks5::UdpPacket p;
      // Malformed datagrams are dropped without ending the association.
      if (socks5::ParseUdp({packet.data(), n}, p) != ParseStatus::kOk) continue;
      co_await Forward(p);
    }
    // Closing every route's connection makes each Answers loop's receive fail, so those loops end
    // too.
    for (auto& [key, route] : routes_) route->conn->Close();
  }

  void Close() {
    error_code ec;
    socket_.close(ec);
  }

 private:
  struct Route {
    std::unique_ptr<outbound::PacketConn> conn;
    std::shared_ptr<stats::Tracker> tracker;
  };

  awaitable<void> Forward(const socks5::UdpPacket& p) {
    // Routes are keyed by destination "host:port", so each destination gets one outbound
    // connection that later datagrams reuse.
    std::string key = JoinHostPort(p.addr.host, p.addr.port);
    auto it = routes_.find(key);
    bool fresh = it == routes_.end();
    if (fresh) {
      if (routes_.size() >= kMaxUdpRoutes) co_return;
      Metadata md = MetadataFor(control_, InboundType::kSocks5, p.addr);
      md.network = Network::kUdp;
      auto dialed = co_await tunnel_.ConnectUdp(md);
      // A failed dial drops this datagram and caches nothing, so the next datagram to that
      // destination dials again.
      if (!dialed.conn) co_return;
      auto route = std::make_shared<Route>(Route{std::move(dialed.conn), dialed.tracker});
      it = routes_.emplace(key, route).first;
    }
    auto route = it->second;
    error_code ec;
    co_await route->conn->SendTo(p.payload, p.addr, ec);
    // Send errors drop the datagram silently; only payload bytes that were sent count as upload.
    if (!ec) route->tracker->AddUpload(p.payload.size());
    // Answers are read once the first datagram has opened the way out.
    if (fresh) {
      asio::co_spawn(co_await asio::this_coro::executor, Answers(shared_from_this(), route),
                     asio::detached);
    }
  }

  // Holds the association alive while answers may still arrive.
  awaitable<void> Answers(std::shared_ptr<UdpAssociation> /*self*/, std::shared_ptr<Route> route) {
    std::array<char, 65536> buf;
    while (true) {
      error_code ec;
      proto::SocksAddr from;
      std::size_t n = co_await route->conn->RecvFrom(asio::buffer(buf), from, ec);
      if (ec) co_return;
      // Each answer is wrapped with the address it came from and sent to the latest client
      // endpoint.
      std::string out = socks5::EncodeUdp(from, {buf.data(), n});
      co_await socket_.async_send_to(asio::buffer(out), client_,
                                     asio::redirect_error(use_awaitable, ec));
      // These two errors mean the association socket was closed; any other send error skips this
      // answer and keeps reading.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      route->tracker->AddDownload(n);
    }
  }

  udp::socket socket_;
  Client& control_;
  tunnel::Tunnel& tunnel_;
  udp::endpoint client_;
  std::map<std::string, std::shared_ptr<Route>> routes_;
};

awaitable<void> UdpAssociate(Client& c, tunnel::Tunnel& tunnel) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  udp::socket socket(ex);
  // The relay socket takes the family and IP of the control connection's local end, with port 0 so
  // the system picks a free port.
  socket.open(c.local_ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(c.local_ip, 0), ec);
  if (ec) {
    co_await c.stream->WriteAll(
        asio::buffer(socks5::EncodeReply(socks5::kRepGeneralFailure, Bound(c.local_ip, 0))), ec);
    co_return;
  }
  // This port goes into the success reply as the place the client must send its datagrams.
  uint16_t port = socket.local_endpoint(ec).port();
  auto assoc = std::make_shared<UdpAssociation>(std::move(socket), c, tunnel);
  co_await c.stream->WriteAll(
      asio::buffer(socks5::EncodeReply(socks5::kRepSucceeded, Bound(c.local_ip, port))), ec);
  if (ec) co_return;
  // The lambda's copy of assoc keeps the association alive while Run() loops.
  asio::co_spawn(
      ex, [assoc]() -> awaitable<void> { co_await assoc->Run(); }, asio::detached);
  // The association lasts as long as its control connection.
  char drain[256];
  while (!ec) co_await c.stream->ReadSome(asio::buffer(drain), ec);
  // Closing the socket makes Run()'s receive fail, which ends it and closes the routes.
  assoc->Close();
}

}  // namespace

Metadata MetadataFor(const Client& c, InboundType type, const proto::SocksAddr& dst) {
  Metadata md;
  md.type = type;
  md.src_ip = Unmap(c.src_ip);
  md.src_port = c.src_port;
  md.dst_port = dst.port;
  // A host that parses as an IP literal fills dst_ip; anything else is kept as a name in host.
  if (auto ip = ParseIp(dst.host)) {
    md.dst_ip = *ip;
  } else {
    md.host = dst.host;
  }
  return md;
}

awaitable<void> ServeSocks5(Client& c, tunnel::Tunnel& tunnel) {
  error_code ec;
  socks5::Greeting greeting;
  if (co_await ReadUntilParsed(
          c, [&](std::string_view in) { return socks5::ParseGreeting(in, greeting); }, ec) !=
      ParseStatus::kOk) {
    co_return;
  }
  c.buf.erase(0, greeting.consumed);
  // Only the no-authentication method is accepted; without it the client is told no method is
  // acceptable and the session ends.
  bool no_auth = std::find(greeting.methods.begin(), greeting.methods.end(),
                           socks5::kMethodNoAuth) != greeting.methods.end();
  std::string choice{static_cast<char>(socks5::kVersion),
                     static_cast<char>(no_auth ? socks5::kMethodNoAuth : socks5::kMethodNone)};
  co_await c.stream->WriteAll(asio::buffer(choice), ec);
  if (!no_auth || ec) co_return;
  socks5::Request req;
  if (co_await ReadUntilParsed(
          c, [&](std::string_view in) { return socks5::ParseRequest(in, req); }, ec) !=
      ParseStatus::kOk) {
    co_return;
  }
  c.buf.erase(0, req.consumed);
  // The handshake deadline must stop before the relay or association starts, or it would close the
  // stream mid-session.
  c.handshake.reset();
  if (req.cmd == socks5::kCmdUdpAssociate) {
    co_await UdpAssociate(c, tunnel);
    co_return;
  }
  // Any other command gets command-not-supported and the session ends.
  if (req.cmd != socks5::kCmdConnect) {
    co_await c.stream->WriteAll(
        asio::buffer(socks5::EncodeReply(socks5::kRepCommandNotSupported, Bound(c.local_ip, 0))),
        ec);
    co_return;
  }
  auto conn = co_await tunnel.Connect(MetadataFor(c, InboundType::kSocks5, req.addr));
  if (!conn.upstream) {
    co_await c.stream->WriteAll(
        asio::buffer(socks5::EncodeReply(ReplyCodeFor(conn.error), Bound(c.local_ip, 0))), ec);
    co_return;
  }
  // The success reply names the local address and port of the client's own TCP connection.
  co_await c.stream->WriteAll(
      asio::buffer(socks5::EncodeReply(socks5::kRepSucceeded, Bound(c.local_ip, c.local_port))),
      ec);
  if (ec) co_return;
  std::unique_ptr<Stream> client = std::move(c.stream);
  // Bytes the client sent after its request are replayed first so the relay does not lose them.
  if (!c.buf.empty())
    client = std::make_unique<PrefixedStream>(std::move(client), std::move(c.buf));
  co_await tunnel.Relay(*client, conn);
}

awaitable<void> ServeSocks4(Client& c, tunnel::Tunnel& tunnel) {
  error_code ec;
  socks4::Request req;
  if (co_await ReadUntilParsed(
          c, [&](std::string_view in) { return socks4::ParseRequest(in, req); }, ec) !=
      ParseStatus::kOk) {
    co_return;
  }
  c.buf.erase(0, req.consumed);
  c.handshake.reset();
  if (req.cmd != socks4::kCmdConnect) {
    co_await c.stream->WriteAll(asio::buffer(socks4::EncodeReply(socks4::kRejected)), ec);
    co_return;
  }
  auto conn = co_await tunnel.Connect(MetadataFor(c, InboundType::kSocks4, req.addr));
  // SOCKS4 has only granted and rejected, so every dial failure reads as rejected; the reply is
  // written before a failure ends the session.
  uint8_t status = conn.upstream ? socks4::kGranted : socks4::kRejected;
  co_await c.stream->WriteAll(asio::buffer(socks4::EncodeReply(status)), ec);
  if (!conn.upstream || ec) co_return;
  std::unique_ptr<Stream> client = std::move(c.stream);
  if (!c.buf.empty())
    client = std::make_unique<PrefixedStream>(std::move(client), std::move(c.buf));
  co_await tunnel.Relay(*client, conn);
}

}  // namespace core::inbound
