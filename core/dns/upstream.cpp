/*
 * Client side of upstream DNS: turns a server string into a ServerAddress, builds the matching
 * client for UDP, TCP, TLS or HTTPS, and races one question across several of them. Each client's
 * Exchange takes a wire-format query and gives back a reply whose id matches. Stream clients keep
 * up to kMaxIdle open connections in idle_ for later queries, and subclasses change only how a
 * connection opens and how one query is sent on it. A UDP reply with the truncation bit set is
 * asked again over TCP through MakeUpstream. AskFirst gives each server its own fresh query id and
 * keeps the first usable answer.
 */
#include "core/dns/upstream.h"

#include <random>

#include "core/dns/message.h"
#include "core/log/log.h"
#include "core/net/bind.h"
#include "core/net/dial.h"
#include "core/net/metadata.h"
#include "core/net/stream.h"
#include "core/net/tls.h"
#include "core/proto/http.h"

namespace core::dns {
namespace {

// The largest payload a UDP datagram can hold, so no reply is cut short by the receive buffer.
constexpr std::size_t kMaxUdpReply = 65535;
// How long a UDP query waits for its reply before it is sent once more.
constexpr std::chrono::milliseconds kUdpFirstWait{1500};
// Open connections kept per TCP, TLS or HTTPS server for the next queries.
constexpr std::size_t kMaxIdle = 4;
// A DoH reply larger than this is not a DNS message.
constexpr std::size_t kMaxHttpReply = 70000;

// Accepts a reply only when its first two bytes (the DNS id) equal the query's and the QR bit
// (0x80 of byte 2) marks it as a response; under 12 bytes, a full DNS header, it is refused.
bool SameId(std::string_view query, std::string_view reply) {
  return query.size() >= 2 && reply.size() >= 12 && query.substr(0, 2) == reply.substr(0, 2) &&
         (static_cast<uint8_t>(reply[2]) & 0x80);
}

// The addresses of a server: its literal, or what the bootstrap servers say.
awaitable<std::vector<asio::ip::address>> AddressesOf(const ServerAddress& server,
                                                      const UpstreamEnv& env, error_code& ec) {
  ec = {};
  // A literal address needs no lookup; a name with no bootstrap function, or with no addresses
  // found, fails with host_not_found.
  if (auto ip = ParseIp(server.host)) co_return std::vector{*ip};
  std::vector<asio::ip::address> addrs;
  if (env.bootstrap) addrs = co_await env.bootstrap(server.host);
  if (addrs.empty()) ec = asio::error::host_not_found;
  co_return addrs;
}

// A TCP connection to the first address that answers.
awaitable<std::unique_ptr<TcpStream>> Connect(const ServerAddress& server, const UpstreamEnv& env,
                                              error_code& ec) {
  auto addrs = co_await AddressesOf(server, env, ec);
  if (ec) co_return nullptr;
  // The connect phase gets its own env.timeout here, because a caller's deadline can only close a
  // stream after it has been stored.
  auto stream = co_await net::DialFirst(addrs, server.port, env.interface_name, env.timeout, ec);
  co_return stream;
}

// One query over a stream with the two-byte length prefix of RFC 1035 4.2.2.
awaitable<std::string> FramedExchange(Stream& stream, const std::string& query, error_code& ec) {
  std::string out;
  // Big-endian length: a 300-byte query gets the prefix 0x01 0x2C.
  out.push_back(static_cast<char>(query.size() >> 8));
  out.push_back(static_cast<char>(query.size() & 0xff));
  out += query;
  co_await stream.WriteAll(asio::buffer(out), ec);
  if (ec) co_return std::string();
  std::string buf;
  co_await ReadAtLeast(stream, buf, 2, ec);
  if (ec) co_return std::string();
  // The reply's own two-byte prefix; the buffer is then read until it holds the prefix plus that
  // many bytes, and only those bytes are kept.
  std::size_t length = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
  co_await ReadAtLeast(stream, buf, 2 + length, ec);
  if (ec) co_return std::string();
  std::string reply = buf.substr(2, length);
  if (!SameId(query, reply)) ec = asio::error::invalid_argument;
  co_return reply;
}

// Runs `op` with a deadline that closes what it uses; a late result counts as a timeout.
template <typename Op>
awaitable<std::string> WithDeadline(const UpstreamEnv& env, std::function<void()> abort, Op op,
                                    error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  // The deadline's `abort` closes the socket or stream, so a blocked read or write in `op` ends
  // with an error instead of hanging.
  Deadline deadline(ex, env.timeout, std::move(abort));
  std::string reply = co_await op();
  // An expired deadline overrides whatever `op` returned, even a success that arrived late, so
  // every timeout looks the same to callers.
  if (deadline.expired()) {
    ec = asio::error::timed_out;
    reply.clear();
  }
  co_return reply;
}

class StreamUpstream : public Upstream {
 public:
  StreamUpstream(ServerAddress server, UpstreamEnv env)
      : Upstream(server.text), server_(std::move(server)), env_(std::move(env)) {}

  // Reuses an idle connection when there is one; if the server has closed
  // it meanwhile, asks once more on a fresh one.
  awaitable<std::string> Exchange(std::string query, error_code& ec) override {
    while (true) {
      // The abort lambda captures this by reference, so it can close a stream that Open stores
      // while the exchange is already running.
      std::shared_ptr<Stream> stream;  // set as soon as there is one, so the deadline can close it
      bool reused = !idle_.empty();
      if (reused) {
        stream = std::move(idle_.back());
        idle_.pop_back();
      }
      bool keep = false;
      // Cleared on each pass so that a failure from the previous stream does not carry into the
      // retry.
      ec = {};
      std::string reply = co_await WithDeadline(
          env_,
          [&stream] {
            if (stream) stream->Close();
          },
          [&]() -> awaitable<std::string> {
            if (!stream) {
              log::Debugf("dns: {}: opening a connection", server_.text);
              co_await Open(stream, ec);
            }
            if (ec || !stream) co_return std::string();
            co_return co_await Talk(*stream, query, keep, ec);
          },
          ec);
      if (!ec) {
        // The connection goes back to the pool only if Talk allowed it and the pool holds fewer
        // than kMaxIdle; otherwise it is closed.
        if (keep && idle_.size() < kMaxIdle) {
          idle_.push_back(std::move(stream));
        } else {
          stream->Close();
        }
        co_return reply;
      }
      if (stream) stream->Close();
      // A failure on a reused connection, most likely one the server has closed, loops again:
      // first with the next idle one, then with a fresh one. A fresh connection's failure, or any
      // timeout, ends the query. With two idle connections both dead, the third pass opens a new
      // one.
      if (!reused || ec == asio::error::timed_out) co_return std::string();
    }
  }

 protected:
  // Opens the transport (TCP, then TLS where the form asks for it) into `stream`.
  virtual awaitable<void> Open(std::shared_ptr<Stream>& stream, error_code& ec) {
    stream = co_await Connect(server_, env_, ec);
  }
  // One exchange on an open transport; `keep` tells whether it may carry another.
  virtual awaitable<std::string> Talk(Stream& stream, const std::string& query, bool& keep,
                                      error_code& ec) {
    // Plain TCP and DoT use length framing, so every connection can carry further queries.
    keep = true;
    co_return co_await FramedExchange(stream, query, ec);
  }

  // Shared by TLS and HTTPS; only the ALPN list differs between them.
  awaitable<void> OpenTls(std::shared_ptr<Stream>& stream, error_code& ec,
                          std::vector<std::string> alpn) {
    auto tcp = co_await Connect(server_, env_, ec);
    if (!tcp) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto tls = std::make_shared<TlsStream>(ex, std::move(tcp), /*verify=*/true);
    if (!alpn.empty()) tls->SetAlpn(alpn);
    // Stored before the handshake so that a deadline can close the TLS stream while it is still
    // negotiating.
    stream = tls;
    co_await tls->Handshake(server_.host, ec);
    if (ec) log::Warnf("dns: {}: TLS handshake: {}", server_.text, ec.message());
  }

  ServerAddress server_;
  UpstreamEnv env_;
  std::vector<std::shared_ptr<Stream>> idle_;  // open connections waiting for a query
};

class TlsUpstream : public StreamUpstream {
 public:
  using StreamUpstream::StreamUpstream;

 protected:
  awaitable<void> Open(std::shared_ptr<Stream>& stream, error_code& ec) override {
    // "dot" is the ALPN token for DNS over TLS.
    std::vector<std::string> alpn{std::string("dot")};
    co_await OpenTls(stream, ec, std::move(alpn));
  }
};

class HttpsUpstream : public StreamUpstream {
 public:
  using StreamUpstream::StreamUpstream;

 protected:
  awaitable<void> Open(std::shared_ptr<Stream>& stream, error_code& ec) override {
    std::vector<std::string> alpn{std::string("http/1.1")};
    co_await OpenTls(stream, ec, std::move(alpn));
  }

  awaitable<std::string> Talk(Stream& stream, const std::string& query, bool& keep,
                              error_code& ec) override {
    // IPv6 literals are bracketed in the Host header, and the port is added only when it is not
    // 443; host 2001:db8::1 on port 8443 gives "[2001:db8::1]:8443".
    std::string host =
        server_.host.find(':') != std::string::npos ? "[" + server_.host + "]" : server_.host;
    if (server_.port != 443) host += ":" + std::to_string(server_.port);
    std::string request = "POST " + server_.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: application/dns-message\r\n"
                          "Accept: application/dns-message\r\nContent-Length: " +
                          std::to_string(query.size()) + "\r\n\r\n" + query;
    co_await stream.WriteAll(asio::buffer(request), ec);
    if (ec) co_return std::string();
    std::string buf;
    proto::http::ResponseHead head;
    // The head is read at least one byte further on each pass until it parses; a malformed head,
    // or one above kMaxHeadSize, fails with invalid_argument.
    while (true) {
      auto status = proto::http::ParseResponseHead(buf, head);
      if (status == proto::ParseStatus::kOk) break;
      if (status == proto::ParseStatus::kBad || buf.size() > proto::http::kMaxHeadSize) {
        ec = asio::error::invalid_argument;
        co_return std::string();
      }
      co_await ReadAtLeast(stream, buf, buf.size() + 1, ec);
      if (ec) co_return std::string();
    }
    // Bytes read past the head already belong to the body, so they are handed to ReadBody as its
    // start.
    std::string body = co_await ReadBody(stream, head, buf.substr(head.consumed), ec);
    if (ec) co_return std::string();
    if (head.status != 200) {
      log::Warnf("dns: {}: HTTP status {}", server_.text, head.status);
      ec = asio::error::connection_refused;
      co_return std::string();
    }
    if (!SameId(query, body)) ec = asio::error::invalid_argument;
    // A connection without Content-Length ends its body at EOF, so it cannot be reused even when
    // keep-alive is allowed.
    keep = proto::http::KeepAlive(head.version, head.headers) &&
           proto::http::FindHeader(head.headers, "Content-Length").has_value();
    co_return body;
  }

 private:
  // The body by Content-Length, or up to the end of the connection.
  // (Chunked replies are refused: DoH servers send a length.)
  awaitable<std::string> ReadBody(Stream& stream, const proto::http::ResponseHead& head,
                                  std::string body, error_code& ec) {
    if (proto::http::HeaderHasToken(head.headers, "Transfer-Encoding", "chunked")) {
      ec = asio::error::operation_not_supported;
      co_return std::string();
    }
    auto length_text = proto::http::FindHeader(head.headers, "Content-Length");
    // With no Content-Length, reading goes on up to kMaxHttpReply or until the server closes the
    // connection.
    std::size_t want = kMaxHttpReply;
    if (length_text) {
      try {
        want = std::stoul(*length_text);
      } catch (const std::exception&) {
        ec = asio::error::invalid_argument;
        co_return std::string();
      }
      if (want > kMaxHttpReply) {
        ec = asio::error::message_size;
        co_return std::string();
      }
    }
    while (body.size() < want) {
      co_await ReadAtLeast(stream, body, body.size() + 1, ec);
      // EOF ends the body only when no length was given; with a length, an early EOF is an error.
      if (ec == asio::error::eof && !length_text) {
        ec = {};
        break;
      }
      if (ec) co_return std::string();
    }
    // Drops any bytes read past the declared length.
    body.resize(std::min(body.size(), want));
    co_return body;
  }
};

class UdpUpstream : public Upstream {
 public:
  UdpUpstream(ServerAddress server, UpstreamEnv env)
      : Upstream(server.text), server_(std::move(server)), env_(std::move(env)) {}

  // Only the first resolved address is used.
  awaitable<std::string> Exchange(std::string query, error_code& ec) override {
    auto ex = co_await asio::this_coro::executor;
    auto addrs = co_await AddressesOf(server_, env_, ec);
    if (ec) co_return std::string();
    udp::endpoint ep(addrs.front(), server_.port);
    // A lost datagram is sent again once, from a fresh socket, after a short wait.
    UpstreamEnv first = env_, second = env_;
    // With the default 4000 ms, the first try gets 1500 ms and the retry 2500 ms. With a timeout
    // of 1000 ms the first try gets all of it and second.timeout is 0.
    first.timeout = std::min(kUdpFirstWait, env_.timeout);
    second.timeout = env_.timeout - first.timeout;
    std::string reply;
    for (const UpstreamEnv* attempt : {&first, &second}) {
      // Each try uses its own socket, so a late reply to the first datagram is never read as the
      // second one's answer.
      udp::socket socket(ex);
      ec = {};
      reply = co_await WithDeadline(
          *attempt,
          [&socket] {
            error_code ignored;
            socket.close(ignored);
          },
          [&]() -> awaitable<std::string> { co_return co_await Once(socket, ep, query, ec); }, ec);
      // The loop retries only after a timeout; success or any other error ends it.
      if (ec != asio::error::timed_out) break;
    }
    if (ec || !IsTruncated(reply)) co_return reply;
    // Truncated: ask the same server over TCP.
    ServerAddress over_tcp = server_;
    over_tcp.kind = ServerAddress::Kind::kTcp;
    // The resolved address replaces the name, so the TCP retry needs no bootstrap lookup.
    over_tcp.host = ep.address().to_string();
    co_return co_await MakeUpstream(over_tcp, env_)->Exchange(std::move(query), ec);
  }

 private:
  static bool IsTruncated(std::string_view reply) {
    // 0x02 of byte 2 is the TC (truncated) bit of the DNS header.
    return reply.size() >= 12 && (static_cast<uint8_t>(reply[2]) & 0x02);
  }

  awaitable<std::string> Once(udp::socket& socket, const udp::endpoint& ep,
                              const std::string& query, error_code& ec) {
    socket.open(ep.protocol(), ec);
    if (ec) co_return std::string();
    // Binding happens after open and before connect, so the datagram leaves through the configured
    // interface.
    ec = net::BindOutbound(socket, env_.interface_name);
    if (ec) co_return std::string();
    co_await socket.async_connect(ep, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::string();
    co_await socket.async_send(asio::buffer(query), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::string();
    std::string buf(kMaxUdpReply, '\0');
    while (true) {
      std::size_t n =
          co_await socket.async_receive(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::string();
      buf.resize(n);
      if (SameId(query, buf)) co_return buf;  // anything else is a stray datagram
      // The buffer is restored to full size before the next receive; otherwise a stray short
      // datagram would shrink it.
      buf.resize(kMaxUdpReply);
    }
  }

  ServerAddress server_;
  UpstreamEnv env_;
};

}  // namespace

// Without "://" the scheme is udp. The default ports are 853 for tls, 443 for https and 53
// otherwise, from ServerAddress, and an explicit port overrides them.
std::optional<ServerAddress> ParseServer(std::string_view text, std::string& why) {
  ServerAddress out;
  out.text = std::string(text);
  std::string_view rest = text;
  auto scheme_end = rest.find("://");
  std::string scheme = "udp";
  if (scheme_end != std::string_view::npos) {
    scheme = std::string(rest.substr(0, scheme_end));
    rest.remove_prefix(scheme_end + 3);
  }
  if (scheme == "udp") {
    out.kind = ServerAddress::Kind::kUdp;
  } else if (scheme == "tcp") {
    out.kind = ServerAddress::Kind::kTcp;
  } else if (scheme == "tls") {
    out.kind = ServerAddress::Kind::kTls, out.port = 853;
  } else if (scheme == "https") {
    out.kind = ServerAddress::Kind::kHttps, out.port = 443;
  } else {
    why =
        "unsupported server \"" + out.text + "\" (udp://, tcp://, tls://, https:// or an address)";
    return std::nullopt;
  }
  std::string_view authority = rest;
  if (out.kind == ServerAddress::Kind::kHttps) {
    auto slash = rest.find('/');
    out.path = slash == std::string_view::npos ? "/dns-query" : std::string(rest.substr(slash));
    authority = rest.substr(0, slash);
  } else if (rest.find('/') != std::string_view::npos) {
    why = "server \"" + out.text + "\": unexpected path";
    return std::nullopt;
  }
  // A bare IPv6 literal such as "2001:db8::1" would not parse as host:port, so it is taken whole
  // with the default port. "[2001:db8::1]:5353" contains a bracket and goes to ParseAuthority.
  if (auto ip = ParseIp(authority); ip && authority.find('[') == std::string_view::npos) {
    out.host = ip->to_string();  // a bare IPv6 address without a port
    return out;
  }
  auto addr = proto::http::ParseAuthority(authority, out.port);
  // An empty host or port 0 is refused.
  if (!addr || addr->host.empty() || addr->port == 0) {
    why = "server \"" + out.text + "\": not host[:port]";
    return std::nullopt;
  }
  out.host = addr->host;
  out.port = addr->port;
  return out;
}

std::shared_ptr<Upstream> MakeUpstream(const ServerAddress& server, UpstreamEnv env) {
  switch (server.kind) {
    case ServerAddress::Kind::kUdp:
      return std::make_shared<UdpUpstream>(server, std::move(env));
    case ServerAddress::Kind::kTcp:
      return std::make_shared<StreamUpstream>(server, std::move(env));
    case ServerAddress::Kind::kTls:
      return std::make_shared<TlsUpstream>(server, std::move(env));
    case ServerAddress::Kind::kHttps:
      return std::make_shared<HttpsUpstream>(server, std::move(env));
  }
  // Reached only for a kind value outside the enum.
  return nullptr;
}

}  // namespace core::dns

namespace core::dns {
namespace {

uint16_t RandomId() {
  // Each thread seeds its own generator once.
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint16_t>(gen());
}

// The question as sent upstream: a fresh id, recursion desired, and EDNS
// offering 1232-byte UDP replies (the size that avoids IP fragmentation).
std::string UpstreamQuery(const Question& q) {
  Message msg = MakeQuery(RandomId(), q.name, q.type);
  // Relies on MakeQuery having added exactly one question; its class is copied from the question
  // asked.
  msg.questions.front().klass = q.klass;
  Record opt;
  opt.type = kTypeOpt;
  // In an EDNS OPT record the class field carries the UDP payload size offered.
  opt.klass = 1232;
  msg.additional.push_back(opt);
  return Build(msg);
}

// Shared through a shared_ptr, so every spawned exchange can still update it after AskFirst has
// returned.
struct Race {
  // Set to expire at time_point::max, the timer ends only when it is cancelled.
  explicit Race(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  std::optional<Message> winner;
  std::size_t pending = 0;
  asio::steady_timer done;  // cancelled when there is a winner or nobody is left
};

}  // namespace

awaitable<std::optional<Message>> AskFirst(const std::vector<std::shared_ptr<Upstream>>& servers,
                                           const Question& question) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  // Counted before any exchange is spawned, so no early finisher can bring pending to zero while
  // others are still to start.
  race->pending = servers.size();
  if (servers.empty()) co_return std::nullopt;
  for (const auto& server : servers) {
    asio::co_spawn(
        ex,
        [race, server, question]() -> awaitable<void> {
          error_code ec;
          std::string wire = co_await server->Exchange(UpstreamQuery(question), ec);
          std::optional<Message> reply;
          if (!ec) reply = Parse(wire);
          // Besides the rcode, the reply must echo the question's name and type; a reply to some
          // other question is unusable.
          bool good = reply && (reply->rcode == kNoError || reply->rcode == kNxDomain) &&
                      !reply->questions.empty() && reply->questions[0].name == question.name &&
                      reply->questions[0].type == question.type;
          if (ec) {
            log::Debugf("dns: {}: {}", server->name(), ec.message());
          } else if (!good) {
            log::Debugf("dns: {}: unusable reply for {}", server->name(), question.name);
          }
          // Only the first good reply is kept; later ones are dropped, but their coroutines still
          // run to their end and count down.
          if (good && !race->winner) {
            race->winner = std::move(reply);
            race->done.cancel();
          }
          if (--race->pending == 0) race->done.cancel();
        },
        asio::detached);
  }
  error_code ec;
  // A server may have finished without ever suspending.
  if (race->winner || race->pending == 0) co_return race->winner;
  // The cancellation error from the timer is expected and ignored; the result is read from
  // race->winner.
  co_await race->done.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return race->winner;
}

}  // namespace core::dns
