// An upstream SOCKS5 proxy (RFC 1928), with optional user and password
// (RFC 1929) and UDP through UDP ASSOCIATE.
#include "core/outbound/proxies.h"

namespace core::outbound {
namespace {

using proto::ParseStatus;
namespace socks5 = proto::socks5;

// UDP through a SOCKS5 relay. Each datagram is framed by EncodeUdp and sent to the relay endpoint
// taken from the UDP ASSOCIATE reply. The TCP control stream is held open beside the unconnected
// socket.
class Socks5Packets : public PacketConn {
 public:
  // Takes ownership of the control stream. The socket arrives opened but unbound, so its local
  // port is chosen by the system on the first send.
  Socks5Packets(std::unique_ptr<Stream> control, udp::socket socket, udp::endpoint relay)
      : control_(std::move(control)), socket_(std::move(socket)), relay_(relay) {}

  awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                         error_code& ec) override {
    std::string packet = socks5::EncodeUdp(to, payload);
    co_await socket_.async_send_to(asio::buffer(packet), relay_,
                                   asio::redirect_error(use_awaitable, ec));
  }

  awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                  error_code& ec) override {
    while (true) {
      udp::endpoint sender;
      // The sender endpoint is filled in so that each datagram can be checked against the relay
      // below.
      std::size_t n = co_await socket_.async_receive_from(asio::buffer(packet_), sender,
                                                          asio::redirect_error(use_awaitable, ec));
      if (ec) co_return 0;
      socks5::UdpPacket p;
      // Datagrams that do not come from the relay or do not parse are dropped.
      if (sender != relay_ || socks5::ParseUdp({packet_.data(), n}, p) != ParseStatus::kOk) {
        continue;
      }
      from = p.addr;
      // A payload larger than buf is cut to buf.size(), and the rest of that datagram is lost.
      std::size_t len = std::min(p.payload.size(), buf.size());
      std::memcpy(buf.data(), p.payload.data(), len);
      co_return len;
    }
  }

  void Close() override {
    // Closing the control stream ends the association, so it is closed before the socket.
    control_->Close();
    error_code ec;
    socket_.close(ec);
  }

 private:
  std::unique_ptr<Stream> control_;  // the association lives as long as this connection
  udp::socket socket_;
  udp::endpoint relay_;
  // Large enough for any UDP datagram, so a receive never truncates before parsing.
  std::array<char, 65536> packet_;
};

// Each dial opens its own TCP connection to the proxy and runs the full handshake on it. Dials
// share nothing but the configuration.
class Socks5 : public Outbound {
 public:
  // "username" and "password" are optional. A true "tls" is refused when the config is loaded.
  Socks5(const Json& entry, Env env)
      : Outbound(entry["name"].get<std::string>(), "Socks5"),
        server_(ServerOf(entry, name())),
        env_(std::move(env)) {
    std::string where = "proxy \"" + name() + "\"";
    user_ = config::GetString(entry, "username", where, false);
    pass_ = config::GetString(entry, "password", where, false);
    udp_ = config::GetBool(entry, "udp", where, false);
    if (config::GetBool(entry, "tls", where, false)) {
      throw config::ConfigError(where + ": tls: not supported for socks5");
    }
  }

  bool SupportsUdp() const override { return udp_; }

  awaitable<DialResult> DialTcp(const Metadata& md) override {
    proto::SocksAddr bound;
    auto stream = co_await Handshake(socks5::kCmdConnect, TargetOf(md), bound);
    // Errors from Handshake carry no proxy name, so it is prefixed here.
    if (!stream.stream) stream.error = "socks5 " + name() + ": " + stream.error;
    co_return stream;
  }

  awaitable<PacketResult> DialUdp(const Metadata&) override {
    if (!udp_) co_return PacketResult{nullptr, "proxy " + name() + " has udp off"};
    proto::SocksAddr bound;
    // The request gives the wildcard address and port 0 as the client's source. The reply fills
    // bound with the relay's address and port.
    auto control = co_await Handshake(socks5::kCmdUdpAssociate, {"0.0.0.0", false, 0}, bound);
    if (!control.stream) co_return PacketResult{nullptr, "socks5 " + name() + ": " + control.error};
    error_code ec;
    // A bound host that does not parse as an IP, or is unspecified, puts the relay on the proxy's
    // own host. The first resolved address is then paired with the port from the reply.
    auto relay_ip = ParseIp(bound.host);
    if (!relay_ip || relay_ip->is_unspecified()) {
      // A relay on the wildcard address lives on the proxy's own host.
      auto addrs = co_await env_.resolver->Resolve(server_.host, ec);
      if (ec) co_return PacketResult{nullptr, "socks5 " + name() + ": " + ec.message()};
      relay_ip = addrs.front();
    }
    udp::socket socket(co_await asio::this_coro::executor);
    // The socket family follows the relay address so that sends to relay_ match it.
    socket.open(relay_ip->is_v4() ? udp::v4() : udp::v6(), ec);
    if (ec) co_return PacketResult{nullptr, ec.message()};
    co_return PacketResult{
        std::make_unique<Socks5Packets>(std::move(control.stream), std::move(socket),
                                        udp::endpoint(*relay_ip, bound.port)),
        ""};
  }

 private:
  // Connects, negotiates under env_.dial_timeout and returns the stream. Bytes read past the reply
  // are wrapped in front of it, so they are handed out first.
  awaitable<DialResult> Handshake(uint8_t cmd, const proto::SocksAddr& target,
                                  proto::SocksAddr& bound) {
    error_code ec;
    auto tcp = co_await ConnectTcp(server_.host, server_.port, env_, ec);
    if (ec) co_return DialResult{nullptr, "connect " + server_.host + ": " + ec.message()};
    std::unique_ptr<Stream> stream = std::move(tcp);
    // The deadline keeps a raw pointer because stream may be replaced by a PrefixedStream, which
    // still owns the same object.
    Stream* raw = stream.get();
    Deadline deadline(co_await asio::this_coro::executor, env_.dial_timeout,
                      [raw] { raw->Close(); });
    std::string buf;
    std::string err = co_await Negotiate(*stream, cmd, target, bound, buf);
    // A timeout closes the stream, which makes Negotiate fail with an I/O error. That text is
    // replaced by a plainer one.
    if (deadline.expired()) err = "handshake timed out";
    if (!err.empty()) co_return DialResult{nullptr, err};
    if (!buf.empty()) stream = std::make_unique<PrefixedStream>(std::move(stream), std::move(buf));
    co_return DialResult{std::move(stream), ""};
  }

  // Runs greeting, authentication and the request; leaves bytes that
  // followed the reply in buf.
  awaitable<std::string> Negotiate(Stream& s, uint8_t cmd, const proto::SocksAddr& target,
                                   proto::SocksAddr& bound, std::string& buf) {
    error_code ec;
    // Username and password are offered when either one is non-empty.
    bool auth = !user_.empty() || !pass_.empty();
    co_await s.WriteAll(asio::buffer(socks5::EncodeGreeting(auth)), ec);
    co_await ReadAtLeast(s, buf, 2, ec);
    if (ec) co_return "greeting: " + ec.message();
    uint8_t method = static_cast<uint8_t>(buf[1]);
    // Method 0 is always accepted, and 2 only when it was offered. For example, a server that
    // picks 2 when we have no credentials is refused.
    if (buf[0] != socks5::kVersion || (method != 0 && !(auth && method == 2))) {
      co_return "server refused our authentication methods";
    }
    // Drops the two-byte method reply; buf may already hold bytes that followed it.
    buf.erase(0, 2);
    if (method == socks5::kMethodUserPass) {
      co_await s.WriteAll(asio::buffer(socks5::EncodeUserPass(user_, pass_)), ec);
      co_await ReadAtLeast(s, buf, 2, ec);
      if (ec) co_return "authentication: " + ec.message();
      // The second byte of the sub-negotiation reply is the status, and anything but 0 fails.
      if (buf[1] != 0) co_return "authentication failed";
      buf.erase(0, 2);
    }
    // A failed write leaves ec set, so the loop is skipped and the request error is returned.
    co_await s.WriteAll(asio::buffer(socks5::EncodeRequest(cmd, target)), ec);
    while (!ec) {
      uint8_t rep = 0;
      std::size_t used = 0;
      // ParseReply returns kOk with the count of bytes used once the whole reply is in buf. An
      // incomplete reply leads to another read.
      ParseStatus st = socks5::ParseReply(buf, rep, bound, used);
      if (st == ParseStatus::kBad) co_return "bad reply";
      if (st == ParseStatus::kOk) {
        buf.erase(0, used);
        if (rep != socks5::kRepSucceeded) co_return "server answered code " + std::to_string(rep);
        co_return "";
      }
      // Grows buf by at least one byte before parsing again.
      co_await ReadAtLeast(s, buf, buf.size() + 1, ec);
    }
    co_return "request: " + ec.message();
  }

  proto::SocksAddr server_;
  Env env_;
  std::string user_, pass_;
  bool udp_ = false;
};

}  // namespace

// Builds a Socks5 outbound from one config entry. A bad entry throws ConfigError from the
// constructor.
std::shared_ptr<Outbound> MakeSocks5(const Json& entry, const Env& env) {
  return std::make_shared<Socks5>(entry, env);
}

}  // namespace core::outbound
