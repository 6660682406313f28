/*
 * Serves the control router over HTTP on a Unix-domain socket. Run opens the socket and drives one
 * I/O thread, on which Accept checks each connection's peer against the policy and spawns one
 * Session coroutine per admitted peer. Each request is served on a four-thread pool so that
 * blocking handlers never stall the I/O thread, and PeerScope tells the router who asked. Stop may
 * be called from another thread: it closes the acceptor on the I/O thread and waits briefly for
 * Run to return.
 */
#include "pkgs/service/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>  // before Asio (GCC 12 + Boost 1.74)

#include "pkgs/logging/logging.h"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local>;

namespace {

// An idle or slow connection is closed after this long.
constexpr auto kConnectionDeadline = std::chrono::seconds(60);

}  // namespace

// The socket listener: one I/O thread, and a small pool for the handlers,
// which block (child processes, DNS commands).
struct Server::Transport {
  // Concurrency hint 1: only the thread inside Run drives this context.
  asio::io_context io{1};
  asio::thread_pool handlers{4};
  local::acceptor acceptor{io};
  // Set by Run once io.run returns; Stop waits on its future.
  std::promise<void> stopped;
  // A promise yields its future only once; a second get_future throws std::future_error.
  std::once_flag stop_once;  // Stop may be called more than once
};

Server::Server(std::shared_ptr<dnsblock::DnsBlock> blocker, ServerOptions options)
    : e_(std::make_unique<api::Router>()),
      mgr_(std::make_shared<ClashManger>(blocker)),
      options_(std::move(options)),
      transport_(std::make_unique<Transport>()) {
  // blocker is still set here because mgr_ only copied it in the initializer list.
  BuildRoutes(*e_, mgr_, std::move(blocker), options_.policy);
}

Server::~Server() {
  transport_->io.stop();
  // Waits for requests already running, whose handlers use the router this object owns.
  transport_->handlers.join();
}

namespace {

asio::awaitable<void> Session(Stream stream, Peer peer, const api::Router& router,
                              asio::thread_pool& handlers) {
  beast::flat_buffer buffer;
  for (;;) {
    api::Request request;
    boost::system::error_code ec;
    // The deadline covers the whole read, so an idle keep-alive connection times out after 60
    // seconds and the loop ends.
    stream.expires_after(kConnectionDeadline);
    co_await beast::http::async_read(stream, buffer, request,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The session stays suspended until the response arrives, so the lambda's references to
    // request and peer stay valid.
    api::Response response = co_await asio::co_spawn(
        handlers,
        [&]() -> asio::awaitable<api::Response> {
          // The lambda has no suspension point, so the scope covers all of Serve on one pool
          // thread.
          PeerScope scope(peer);
          co_return router.Serve(request);
        },
        asio::use_awaitable);
    // A new deadline for the write, so a client that stops reading is dropped too.
    stream.expires_after(kConnectionDeadline);
    co_await beast::http::async_write(stream, response,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(local::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> Accept(local::acceptor& acceptor, const api::Router& router,
                             const PeerPolicy& policy, asio::thread_pool& handlers,
                             boost::system::error_code& failure) {
  for (;;) {
    boost::system::error_code ec;
    local::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor in Stop makes this fail with operation_aborted, which Run does not
    // report.
    if (ec) {
      failure = ec;
      co_return;
    }
    auto peer = PeerOf(socket.native_handle());
    // An unidentifiable peer is refused with the lookup error; otherwise the policy decides, and
    // an empty error admits it.
    errors::Error refused = peer.ok() ? policy.Allow(*peer) : peer.error();
    if (refused) {
      // Closed before a request is read: the peer learns nothing.
      logging::Warnf("refuse connection: pid={} uid={} exe={}: {}", peer.ok() ? peer->pid : 0,
                     peer.ok() ? peer->uid : 0, peer.ok() ? peer->exe : "", refused);
      socket.close(ec);
      continue;
    }
    // Each session is detached and owns its socket; the router and pool it uses belong to the
    // Server.
    asio::co_spawn(acceptor.get_executor(),
                   Session(Stream(std::move(socket)), *peer, router, handlers), asio::detached);
  }
}

}  // namespace

errors::Error Server::Run() {
  // Any file at the path is removed first, since bind fails while one exists.
  const std::string& path = options_.socket_path;
  ::unlink(path.c_str());
  boost::system::error_code ec;
  auto& acceptor = transport_->acceptor;
  local::endpoint endpoint(path);
  if (acceptor.open(endpoint.protocol(), ec); ec) return errors::Errorf("listen: {}", ec.message());
  if (acceptor.bind(endpoint, ec); ec) return errors::Errorf("listen {}: {}", path, ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return errors::Errorf("listen {}: {}", path, ec.message());
  }
  // Every local user may connect; the peer check decides who is served.
  if (chmod(path.c_str(), 0777) != 0) return errors::Errorf("chmod {}: {}", path, strerror(errno));
  logging::Infof("listen on {}", path);
  PostServiceStartup();

  boost::system::error_code failure;
  asio::co_spawn(transport_->io,
                 Accept(acceptor, *e_, options_.policy, transport_->handlers, failure),
                 asio::detached);
  // Blocks until the context is stopped; the accept loop and all sessions run inside this call.
  transport_->io.run();
  transport_->stopped.set_value();
  if (failure && failure != asio::error::operation_aborted) {
    return errors::Errorf("accept: {}", failure.message());
  }
  // Even a normal stop returns an error value.
  return errors::Error("server stopped");
}

void Server::Stop() {
  mgr_->Stop();
  std::future<void> stopped;
  // Only the first call takes the future; later calls find it invalid and return at once.
  std::call_once(transport_->stop_once, [&] { stopped = transport_->stopped.get_future(); });
  if (!stopped.valid()) return;
  // The acceptor is closed on its own I/O thread, which aborts the pending accept.
  asio::post(transport_->io, [this] {
    boost::system::error_code ignored;
    transport_->acceptor.close(ignored);
    transport_->io.stop();
  });
  // If Run has not finished within one second, Stop returns anyway.
  stopped.wait_for(std::chrono::seconds(1));
}

errors::Result<std::shared_ptr<Server>> BuildServiceServer(registry::Registry& registry) {
  auto blocker = registry.Invoke<dnsblock::DnsBlock>();
  if (!blocker.ok()) return blocker.error();
  return std::make_shared<Server>(*blocker, ServerOptions{});
}

void PostServiceStartup() { ::unlink(std::string(kLegacySocketPath).c_str()); }

}  // namespace service
