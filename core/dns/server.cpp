/*
 * Serves DNS on one port over UDP and TCP, passing each query to whatever resolver the
 * CurrentResolver callback returns at that moment, or replying SERVFAIL when it returns none. The
 * constructor binds both sockets and spawns a UDP receive loop and a TCP accept loop, which spawns
 * one coroutine per client. All of them share one State through shared_ptr, so it outlives the
 * Server while they finish. Close sets closed and closes every socket, so pending reads fail and
 * each loop stops.
 */
#include "core/dns/server.h"

#include <set>

#include "core/log/log.h"
#include "core/net/metadata.h"
#include "core/net/stream.h"

namespace core::dns {
namespace {

// The largest UDP payload, so no received datagram is cut short.
constexpr std::size_t kMaxDatagram = 65535;
// Plain DNS over UDP carries at most this much unless the query says more (EDNS).
constexpr std::size_t kClassicUdpLimit = 512;
constexpr auto kTcpIdle = std::chrono::seconds(30);
// Datagrams arriving while this many are being answered are dropped (the
// client asks again), so a flood cannot pile up upstream queries.
constexpr std::size_t kMaxUdpInFlight = 1024;

// The largest reply the client accepts over UDP.
std::size_t UdpLimit(const Message& query) {
  // An OPT record (EDNS) carries the client's UDP payload size in its class field, and it only
  // raises the limit: 4096 gives 4096, but 100 still gives 512.
  for (const auto& r : query.additional) {
    if (r.type == kTypeOpt) return std::max<std::size_t>(kClassicUdpLimit, r.klass);
  }
  return kClassicUdpLimit;
}

// A reply too large for UDP becomes an empty one with the TC bit, so the
// client asks again over TCP (RFC 1035 4.2.1).
std::string FitUdp(std::string reply, std::string_view query) {
  // An unparsable query, or a reply that fits, passes unchanged; a 700-byte reply to a query
  // without OPT is emptied below, and an unparsable oversized reply becomes SERVFAIL.
  auto q = Parse(query);
  if (!q || reply.size() <= UdpLimit(*q)) return reply;
  auto parsed = Parse(reply);
  if (!parsed) return ServFailFor(query);
  parsed->answers.clear();
  parsed->authority.clear();
  parsed->additional.clear();
  parsed->truncated = true;
  return Build(*parsed);
}

}  // namespace

struct Server::State {
  State(asio::any_io_executor ex, CurrentResolver r)
      : udp_socket(ex), acceptor(ex), resolver(std::move(r)) {}
  udp::socket udp_socket;
  tcp::acceptor acceptor;
  CurrentResolver resolver;
  std::set<TcpStream*> clients;  // open TCP clients, closed with the server
  std::size_t udp_in_flight = 0;
  bool closed = false;
};

namespace {

awaitable<void> AnswerDatagram(std::shared_ptr<Server::State> state, std::string query,
                               udp::endpoint from) {
  // Fetched per query, so a swapped resolver takes over from the next datagram on.
  auto resolver = state->resolver();
  // (GCC 12 miscompiles co_await inside ?:, hence the if.)
  std::string reply = ServFailFor(query);
  if (resolver) reply = co_await resolver->Exchange(query);
  if (state->closed) co_return;
  reply = FitUdp(std::move(reply), query);
  error_code ec;
  co_await state->udp_socket.async_send_to(asio::buffer(reply), from,
                                           asio::redirect_error(use_awaitable, ec));
}

awaitable<void> ServeUdp(std::shared_ptr<Server::State> state) {
  auto ex = co_await asio::this_coro::executor;
  // One buffer serves every receive; substr below copies the n bytes so the next receive can
  // overwrite it while that answer is pending.
  std::string buf(kMaxDatagram, '\0');
  while (!state->closed) {
    udp::endpoint from;
    error_code ec;
    std::size_t n = co_await state->udp_socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
    if (state->closed || ec == asio::error::operation_aborted) break;
    if (ec) continue;  // e.g. an ICMP error from an earlier reply
    // Over the cap the datagram is dropped unanswered; the co_spawn completion handler lowers the
    // count whether the answer finished or threw.
    if (state->udp_in_flight >= kMaxUdpInFlight) continue;
    ++state->udp_in_flight;
    asio::co_spawn(ex, AnswerDatagram(state, buf.substr(0, n), from),
                   [state](std::exception_ptr) { --state->udp_in_flight; });
  }
}

awaitable<void> ServeTcpClient(std::shared_ptr<Server::State> state,
                               std::shared_ptr<tcp::socket> socket) {
  TcpStream stream(std::move(*socket));
  state->clients.insert(&stream);
  auto ex = co_await asio::this_coro::executor;
  std::string buf;
  error_code ec;
  while (!state->closed) {
    std::size_t length = 0;
    {
      // The idle deadline covers only reading a query and ends with this block, so a slow upstream
      // answer does not close the stream.
      Deadline idle(ex, kTcpIdle, [&stream] { stream.Close(); });
      co_await ReadAtLeast(stream, buf, 2, ec);
      if (ec) break;
      // Big-endian two-byte length prefix: bytes 0x01 0x2c give 300, so reading goes on until buf
      // holds 302 bytes.
      length = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
      co_await ReadAtLeast(stream, buf, 2 + length, ec);
      if (ec) break;
    }
    std::string query = buf.substr(2, length);
    // Bytes past this query stay in buf, so pipelined queries are answered in turn.
    buf.erase(0, 2 + length);
    auto resolver = state->resolver();
    std::string reply = ServFailFor(query);
    if (resolver) reply = co_await resolver->Exchange(query);
    std::string framed;
    framed.push_back(static_cast<char>(reply.size() >> 8));
    framed.push_back(static_cast<char>(reply.size() & 0xff));
    framed += reply;
    co_await stream.WriteAll(asio::buffer(framed), ec);
    if (ec) break;
  }
  // Removed before the stream goes out of scope, so Close never reaches a destroyed stream.
  state->clients.erase(&stream);
  stream.Close();
}

awaitable<void> ServeTcp(std::shared_ptr<Server::State> state) {
  auto ex = co_await asio::this_coro::executor;
  while (!state->closed) {
    auto socket = std::make_shared<tcp::socket>(ex);
    error_code ec;
    co_await state->acceptor.async_accept(*socket, asio::redirect_error(use_awaitable, ec));
    if (state->closed || ec == asio::error::operation_aborted) break;
    if (ec) continue;
    asio::co_spawn(ex, ServeTcpClient(state, socket), asio::detached);
  }
}

}  // namespace

Server::Server(asio::any_io_executor ex, const udp::endpoint& listen, CurrentResolver resolver)
    : state_(std::make_shared<State>(ex, std::move(resolver))) {
  auto& u = state_->udp_socket;
  u.open(listen.protocol());
  u.set_option(asio::socket_base::reuse_address(true));
  u.bind(listen);
  endpoint_ = u.local_endpoint();
  auto& a = state_->acceptor;
  // The port is read back after the UDP bind, so when 0 was asked TCP listens on the port UDP
  // actually got.
  tcp::endpoint tcp_ep(endpoint_.address(), endpoint_.port());  // same port, also when 0 was asked
  a.open(tcp_ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(tcp_ep);
  a.listen();
  asio::co_spawn(ex, ServeUdp(state_), asio::detached);
  asio::co_spawn(ex, ServeTcp(state_), asio::detached);
  log::Infof("dns server listening at {}",
             JoinHostPort(endpoint_.address().to_string(), endpoint_.port()));
}

Server::~Server() { Close(); }

void Server::Close() {
  // Closed sockets end pending receive and accept with operation_aborted; closed clients end their
  // reads.
  if (state_->closed) return;
  state_->closed = true;
  error_code ignored;
  state_->udp_socket.close(ignored);
  state_->acceptor.close(ignored);
  for (auto* client : state_->clients) client->Close();
}

}  // namespace core::dns
