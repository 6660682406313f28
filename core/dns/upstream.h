// Clients of upstream DNS servers, one per server form:
//   "1.1.1.1", "1.1.1.1:53", "udp://host[:port]"  UDP, again over TCP when truncated
//   "tcp://host[:port]"                            TCP (RFC 1035 length framing)
//   "tls://host[:port]"                            DNS over TLS (RFC 7858), port 853
//   "https://host[:port]/path"                     DNS over HTTPS (RFC 8484) POST, HTTP/1.1
// TLS certificates are verified against the system store and the host name.
// Every socket is bound through net::BindOutbound. A host name is resolved
// through `Bootstrap` (the "default-nameserver" servers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dns/message.h"
#include "core/net/asio.h"

namespace core::dns {

struct ServerAddress {
  enum class Kind { kUdp, kTcp, kTls, kHttps };
  Kind kind = Kind::kUdp;
  std::string host;  // a name or an address (no brackets)
  uint16_t port = 53;
  std::string path;  // DoH only
  std::string text;  // as written, for logs
};

// Parses one server; nullopt with `why` set when it is not usable.
std::optional<ServerAddress> ParseServer(std::string_view text, std::string& why);

// Resolves a server's host name to addresses.
using Bootstrap = std::function<awaitable<std::vector<asio::ip::address>>(const std::string& host)>;

struct UpstreamEnv {
  std::string interface_name;  // the profile's "interface-name"
  Bootstrap bootstrap;
  std::chrono::milliseconds timeout{4000};  // one exchange, connection set-up included
};

class Upstream {
 public:
  virtual ~Upstream() = default;
  // Sends a query in wire format and returns the reply (id checked). Sets ec
  // on failure or timeout.
  virtual awaitable<std::string> Exchange(std::string query, error_code& ec) = 0;
  const std::string& name() const { return name_; }

 protected:
  explicit Upstream(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

std::shared_ptr<Upstream> MakeUpstream(const ServerAddress& server, UpstreamEnv env);

// Asks every server in parallel for one question and gives the first reply
// that is NOERROR or NXDOMAIN; nullopt when none gives one. The others run
// to their end in the background (they hold what they need).
awaitable<std::optional<Message>> AskFirst(const std::vector<std::shared_ptr<Upstream>>& servers,
                                           const Question& question);

}  // namespace core::dns
