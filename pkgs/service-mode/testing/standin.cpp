/*
 * Runs a test HTTP server on its own thread, on a Unix-domain socket or an ephemeral loopback TCP
 * port. Each accepted connection runs as a coroutine that reads requests, records method, target,
 * body and authorization under a mutex, and answers through router_. Callers add handlers on
 * router() and read what arrived with Requests or Count. Destruction stops the io_context and
 * joins the thread.
 */
#include "pkgs/service-mode/testing/standin.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>
#include <utility>  // before Asio (GCC 12 + Boost 1.74)

namespace servicemode::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;
using tcp = asio::ip::tcp;

struct StandinServer::Impl {
  asio::io_context io;
  // Only one of the two acceptors is set, by whichever factory built the server.
  std::unique_ptr<local::acceptor> unix_acceptor;
  std::unique_ptr<tcp::acceptor> tcp_acceptor;
  std::thread thread;
  mutable std::mutex mu;  // guards seen
  std::vector<Seen> seen;
};

namespace {

template <typename Socket>
asio::awaitable<void> Session(Socket socket, StandinServer::Impl* impl, api::Router* router) {
  // The buffer lives across requests, because a read may already hold bytes of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    api::Request request;
    beast::error_code ec;
    co_await beast::http::async_read(socket, buffer, request,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // A read error, including the client closing the connection, ends the session.
    if (ec) co_return;
    {
      std::lock_guard lock(impl->mu);
      // Every request that parses is recorded before routing, whatever the handler then answers.
      impl->seen.push_back({std::string(request.method_string()), std::string(request.target()),
                            request.body(),
                            std::string(request[beast::http::field::authorization])});
    }
    api::Response response = router->Serve(request);
    co_await beast::http::async_write(socket, response,
                                      asio::redirect_error(asio::use_awaitable, ec));
    // The connection is kept for further requests only when the request asked for keep-alive.
    if (ec || !request.keep_alive()) co_return;
  }
}

template <typename Acceptor>
asio::awaitable<void> AcceptLoop(Acceptor& acceptor, StandinServer::Impl* impl,
                                 api::Router* router) {
  for (;;) {
    beast::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An accept error, such as the acceptor closing, ends the loop.
    if (ec) co_return;
    // Sessions run detached, so the loop accepts again at once; they use impl and router only on
    // the server thread, which the destructor stops and joins.
    asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), impl, router),
                   asio::detached);
  }
}

}  // namespace

StandinServer::StandinServer() : impl_(std::make_unique<Impl>()) {}

// stop() makes io.run() return on the server thread, so the join does not wait for open
// connections.
StandinServer::~StandinServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<StandinServer> StandinServer::OnUnixSocket(const std::string& socket_path) {
  std::unique_ptr<StandinServer> server(new StandinServer());
  Impl& impl = *server->impl_;
  ::unlink(socket_path.c_str());
  // Binding fails when a file already sits at the path, which is why any leftover socket file is
  // unlinked first.
  impl.unix_acceptor = std::make_unique<local::acceptor>(impl.io, local::endpoint(socket_path));
  // router_ is passed by address; it stays put because only the unique_ptr to the server moves.
  asio::co_spawn(impl.io, AcceptLoop(*impl.unix_acceptor, &impl, &server->router_), asio::detached);
  // The lambda refers into impl_, which outlives the thread because the destructor joins before
  // members are freed.
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return server;
}

std::unique_ptr<StandinServer> StandinServer::OnLoopback() {
  std::unique_ptr<StandinServer> server(new StandinServer());
  Impl& impl = *server->impl_;
  impl.tcp_acceptor = std::make_unique<tcp::acceptor>(
      impl.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(impl.io, AcceptLoop(*impl.tcp_acceptor, &impl, &server->router_), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return server;
}

uint16_t StandinServer::port() const {
  // Gives 0 for a server on a Unix socket, which has no TCP acceptor.
  return impl_->tcp_acceptor ? impl_->tcp_acceptor->local_endpoint().port() : 0;
}

std::vector<Seen> StandinServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

size_t StandinServer::Count(const std::string& method, const std::string& target) const {
  size_t n = 0;
  // Counts over the copy from Requests, so the lock is not held while counting.
  for (const Seen& s : Requests()) n += (s.method == method && s.target == target) ? 1 : 0;
  return n;
}

std::string TempSocketPath() {
  char tmpl[] = "/tmp/vusk_standin.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  // When mkdtemp fails, the socket path is placed directly in /tmp.
  return std::string(dir ? dir : "/tmp") + "/daemon.sock";
}

void RemoveSocketDir(const std::string& socket_path) {
  // Removes the whole folder that TempSocketPath made, socket included.
  std::filesystem::remove_all(std::filesystem::path(socket_path).parent_path());
}

}  // namespace servicemode::testing
