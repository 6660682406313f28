// DIRECT: connect to the destination from this machine; REJECT: refuse.
#include <boost/asio/ip/v6_only.hpp>

#include "core/log/log.h"
#include "core/outbound/proxies.h"

namespace core::outbound {
namespace {

// Relays UDP straight from this machine. The socket opens on the first SendTo, so a RecvFrom
// before any send fails with not_connected.
class DirectPackets : public PacketConn {
 public:
  DirectPackets(asio::any_io_executor ex, Env env) : socket_(ex), env_(std::move(env)) {}

  awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                         error_code& ec) override {
    // Each send resolves to.host again and uses the first address returned. If resolving fails, ec
    // is set and nothing is sent.
    auto addrs = co_await env_.resolver->Resolve(to.host, ec);
    if (ec) co_return;
    udp::endpoint ep(addrs.front(), to.port);
    if (!socket_.is_open()) {
      // One dual-stack socket reaches both families.
      socket_.open(udp::v6(), ec);
      if (ec) co_return;
      socket_.set_option(asio::ip::v6_only(false), ec);
      // Binds to env_.interface_name when it is set, else to the auto-detected uplink.
      net::BindOutbound(socket_, env_.interface_name);
    }
    if (ep.address().is_v4()) {
      ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()),
                         ep.port());
    }
    co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()), ep,
                                   asio::redirect_error(use_awaitable, ec));
  }

  awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                  error_code& ec) override {
    if (!socket_.is_open()) {
      ec = asio::error::not_connected;
      co_return 0;
    }
    udp::endpoint ep;
    std::size_t n =
        co_await socket_.async_receive_from(buf, ep, asio::redirect_error(use_awaitable, ec));
    // The source is always reported as an address, with is_domain false, never as a name.
    from = {Unmap(ep.address()).to_string(), false, ep.port()};
    co_return n;
  }

  // Uses the error_code overload so Close never throws; a pending receive then completes with
  // operation_aborted.
  void Close() override {
    error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;
  Env env_;
};

class Direct : public Outbound {
 public:
  explicit Direct(Env env) : Outbound("DIRECT", "Direct"), env_(std::move(env)) {}
  bool SupportsUdp() const override { return true; }

  // Connects to md's destination through ConnectTcp, which prefers dst_ip over host. On failure
  // there is no stream, and the message names the remote address.
  awaitable<DialResult> DialTcp(const Metadata& md) override {
    error_code ec;
    auto stream = co_await ConnectTcp(md, env_, ec);
    if (ec) co_return DialResult{nullptr, "dial " + md.RemoteAddress() + ": " + ec.message()};
    co_return DialResult{std::move(stream), ""};
  }

  // Every call gets its own DirectPackets, holding its own socket and a copy of env_.
  awaitable<PacketResult> DialUdp(const Metadata&) override {
    // Not inside the braces below: GCC 12 miscompiles a co_await within an
    // aggregate initialiser in co_return (the result is freed twice).
    auto ex = co_await asio::this_coro::executor;
    co_return PacketResult{std::make_unique<DirectPackets>(ex, env_), ""};
  }

 private:
  Env env_;
};

class Reject : public Outbound {
 public:
  Reject() : Outbound("REJECT", "Reject") {}
  // Reports UDP support; both of its dials return no connection and the reason "rejected by rule".
  bool SupportsUdp() const override { return true; }
  awaitable<DialResult> DialTcp(const Metadata&) override {
    co_return DialResult{nullptr, "rejected by rule"};
  }
  awaitable<PacketResult> DialUdp(const Metadata&) override {
    co_return PacketResult{nullptr, "rejected by rule"};
  }
};

// A proxy type this build cannot speak yet: it loads, and its connections
// fail with a reason that says so.
class Unsupported : public Outbound {
 public:
  // raw_type_ is the profile's type string, quoted in each TCP failure. UDP keeps the base class
  // refusal, and SupportsUdp stays false.
  Unsupported(std::string name, std::string type, std::string raw_type)
      : Outbound(std::move(name), std::move(type)), raw_type_(std::move(raw_type)) {}
  awaitable<DialResult> DialTcp(const Metadata&) override {
    co_return DialResult{nullptr, "proxy type \"" + raw_type_ + "\" is not supported yet"};
  }

 private:
  std::string raw_type_;
};

}  // namespace

std::shared_ptr<Outbound> MakeDirect(const Env& env) { return std::make_shared<Direct>(env); }
std::shared_ptr<Outbound> MakeReject() { return std::make_shared<Reject>(); }

std::shared_ptr<Outbound> MakeUnsupported(std::string name, std::string type,
                                          std::string raw_type) {
  return std::make_shared<Unsupported>(std::move(name), std::move(type), std::move(raw_type));
}

}  // namespace core::outbound
