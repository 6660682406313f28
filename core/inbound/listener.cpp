#include "core/inbound/inbound.h"
#include "core/inbound/sessions.h"
#include "core/log/log.h"

namespace core::inbound {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kMixed:
      return "mixed";
    case Kind::kHttp:
      return "http";
    case Kind::kSocks:
      return "socks";
  }
  return "mixed";
}

struct Listener::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;           // where the acceptor is bound
  bool no_delay_inherited = false;  // accepted sockets have TCP_NODELAY already
};

namespace {

awaitable<void> Serve(Kind kind, tcp::socket socket, tcp::endpoint peer, tcp::endpoint local,
                      bool no_delay_set, tunnel::Tunnel& tunnel) {
  try {
    co_await ServeSession(kind, std::move(socket), peer, local, no_delay_set, tunnel);
  } catch (const std::exception& e) {
    // A fault in one session must not stop the core.
    log::Errorf("session failed: {}", e.what());
  }
}

awaitable<void> AcceptLoop(std::shared_ptr<Listener::State> state, Kind kind,
                           tunnel::Tunnel& tunnel) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    error_code ec;
    tcp::endpoint peer;  // filled by accept itself, sparing a getpeername
    tcp::socket socket =
        co_await state->acceptor.async_accept(peer, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and similar: back off briefly instead of spinning.
      log::Warnf("accept on {} port: {}", KindName(kind), ec.message());
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Bound to one address, the listener's endpoint is every connection's
    // local end; only a wildcard listener has to ask (getsockname).
    tcp::endpoint local = state->endpoint;
    if (local.address().is_unspecified()) local = socket.local_endpoint(ec);
    if (ec) continue;
    asio::co_spawn(ex,
                   Serve(kind, std::move(socket), peer, local, state->no_delay_inherited, tunnel),
                   asio::detached);
  }
}

}  // namespace

Listener::Listener(asio::any_io_executor ex, Kind kind, const tcp::endpoint& endpoint,
                   tunnel::Tunnel& tunnel)
    : state_(std::make_shared<State>(ex)) {
  auto& a = state_->acceptor;
  a.open(endpoint.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(endpoint);
#ifdef __linux__
  error_code ec;
  a.set_option(tcp::no_delay(true), ec);  // accepted sockets inherit it here
  state_->no_delay_inherited = !ec;
#endif
  a.listen(asio::socket_base::max_listen_connections);
  endpoint_ = a.local_endpoint();
  state_->endpoint = endpoint_;
  asio::co_spawn(ex, AcceptLoop(state_, kind, tunnel), asio::detached);
  log::Infof("{} proxy listening at: {}", KindName(kind),
             JoinHostPort(endpoint_.address().to_string(), endpoint_.port()));
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  error_code ec;
  state_->acceptor.close(ec);
}

awaitable<void> ServeClient(Kind kind, tcp::socket socket, tunnel::Tunnel& tunnel) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return;
  co_await Serve(kind, std::move(socket), peer, local, false, tunnel);
}

}  // namespace core::inbound
