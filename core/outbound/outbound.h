// Outbounds: where the tunnel sends a connection. Each proxy type is one file
// with one class; `MakeOutbound` builds one from its profile entry. Groups
// (core/group) are outbounds too: they name the next hop instead of dialling.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/dns/resolver.h"
#include "core/net/bind.h"
#include "core/net/metadata.h"
#include "core/net/stream.h"
#include "core/proto/socks.h"

namespace core::outbound {

using Json = nlohmann::ordered_json;

// A stream, or the reason there is none (for the log and the controller).
struct DialResult {
  std::unique_ptr<Stream> stream;
  std::string error;
};

// Datagrams to and from any destination, through one outbound.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                                 error_code& ec) = 0;
  // Receives one datagram into buf; `from` is its source.
  virtual awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                          error_code& ec) = 0;
  virtual void Close() = 0;
};

struct PacketResult {
  std::unique_ptr<PacketConn> conn;
  std::string error;
};

// One delay measurement as the controller reports it.
struct DelayRecord {
  std::string time;  // RFC 3339
  int delay = 0;     // milliseconds; 0 = failed
};

// What every outbound shares with the world around it.
struct Env {
  std::shared_ptr<dns::Resolver> resolver;
  // Outbound sockets bind here when set, else to the auto-detected uplink
  // (see core/net/bind.h).
  std::string interface_name;
  std::chrono::milliseconds dial_timeout{10000};
};

class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  Outbound(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}
  virtual ~Outbound() = default;

  const std::string& name() const { return name_; }
  // The type as the controller shows it: "Direct", "Reject", "Socks5", "Http",
  // "Shadowsocks", "Selector", ...
  const std::string& type() const { return type_; }
  virtual bool SupportsUdp() const { return false; }

  // Groups answer the member to use for this connection; proxies answer nullptr.
  virtual std::shared_ptr<Outbound> Next(const Metadata& /*md*/) { return nullptr; }

  // Opens a stream to md's destination.
  virtual awaitable<DialResult> DialTcp(const Metadata& md) = 0;
  // Opens a datagram relay.
  virtual awaitable<PacketResult> DialUdp(const Metadata& md);

  // Delay history, newest last, at most 10 entries. Thread-safe.
  void RecordDelay(int delay_ms);
  std::vector<DelayRecord> History() const;
  // The last delay, 0 when never tested or the last test failed.
  int LastDelay() const;
  bool Alive() const;

 private:
  std::string name_, type_;
  mutable std::mutex mu_;  // guards history_
  std::deque<DelayRecord> history_;
  bool alive_ = true;
};

// Builds an outbound from its profile entry. A type this core cannot speak
// yet still loads: its connections fail with a clear reason. Throws
// config::ConfigError for entries that cannot be used.
std::shared_ptr<Outbound> MakeOutbound(const Json& entry, const Env& env);

std::shared_ptr<Outbound> MakeDirect(const Env& env);
std::shared_ptr<Outbound> MakeReject();

// Connects to host:port (a name or an address), trying each address in turn
// within the dial timeout; binds to the interface when one is named.
awaitable<std::unique_ptr<TcpStream>> ConnectTcp(const std::string& host, uint16_t port,
                                                 const Env& env, error_code& ec);
// Same, for a destination already in metadata (uses md.dst_ip when set).
awaitable<std::unique_ptr<TcpStream>> ConnectTcp(const Metadata& md, const Env& env,
                                                 error_code& ec);

// Measures the delay of an HTTP(S) GET of `url` through the outbound: the
// time to the response head, or, with `unified`, the time of a second request
// on the same connection. Returns 0 when it fails or exceeds the timeout.
awaitable<int> MeasureDelay(std::shared_ptr<Outbound> out, const std::string& url,
                            std::chrono::milliseconds timeout, bool unified);

// The destination of a proxy's "server"/"port" pair, for socks and http.
proto::SocksAddr TargetOf(const Metadata& md);

}  // namespace core::outbound
