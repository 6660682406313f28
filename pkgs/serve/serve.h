// Serve mode: the control API and the page over HTTP on a loopback address,
// for browser tests and machines without a desktop.
//
// Every request must name the server in its Host header (the bound address
// or localhost with the bound port) and, when it has an Origin, come from
// that same origin (else 403), and must carry the per-run secret (else 401):
// as "?token=SECRET" (the reply then sets the HttpOnly SameSite=Strict cookie
// "vusk_serve_token"), as that cookie, or as "Authorization: Bearer SECRET".
// The secret is stripped from the request (query, cookie and authorization
// headers) before it reaches the dispatch function, and is never logged.
//
// With an event bus, a WebSocket upgrade to shell::kRuntimeSocketPath that
// passes the same checks becomes the page's runtime channel (the bus over the
// socket); without one, and on any other path, upgrades are refused.
//
//   auto bus = std::make_shared<shell::EventBus>();
//   shell::AnswerStartup(*bus, autorun);
//   auto server = serve::Server::Start("127.0.0.1:0", dispatcher, bus);
//   write server->ServingLine() + "\n" to the terminal's standard output
//   ... serve::QuitSignal::Wait() ... server->Stop();
#pragma once

// clang-format off
#include <utility>  // before the Asio and Beast headers (GCC 12 + Boost 1.74)
// clang-format on

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkgs/api/api.h"
#include "pkgs/errors/errors.h"
#include "pkgs/shell/events.h"

namespace serve {

// Turns one request into its response (the api::Dispatcher). Runs on a pool
// of worker threads, several at once.
using Dispatch = std::function<api::Response(const api::Request&)>;

// "127.0.0.1:0", "[::1]:8080", "localhost:0" (127.0.0.1). Anything that is
// not a loopback address, or lacks a port, is refused.
errors::Result<boost::asio::ip::tcp::endpoint> ParseLoopbackAddress(std::string_view address);

inline constexpr std::string_view kCookieName = "vusk_serve_token";

class Server {
 public:
  // Binds the address and serves on threads of its own until Stop. `events`
  // (optional) is carried to the page over the runtime WebSocket; the server
  // holds it until it is destroyed.
  static errors::Result<std::unique_ptr<Server>> Start(
      std::string_view address, Dispatch dispatch,
      std::shared_ptr<shell::EventBus> events = nullptr);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, waits for requests being handled, closes connections.
  void Stop();

  uint16_t port() const;
  // "http://127.0.0.1:PORT" ("http://[::1]:PORT" on IPv6).
  std::string Origin() const;
  // "serving http://127.0.0.1:PORT/?token=SECRET": the one line the program
  // prints on its standard output. It holds the secret: never log it.
  std::string ServingLine() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Catches SIGINT and SIGTERM from construction on; Wait blocks until one
// arrives and returns its number. Make it before starting to serve.
class QuitSignal {
 public:
  QuitSignal();
  ~QuitSignal();
  int Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace serve
