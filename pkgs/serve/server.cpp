// The serve-mode HTTP server: one I/O thread runs the accept loop and one
// coroutine per connection; requests are handled on a pool of workers so a
// slow handler (a child process, SQLite) never holds the I/O thread.

// clang-format off
#include <utility>  // before the Asio and Beast headers (GCC 12 + Boost 1.74)
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"
#include "pkgs/serve/access.h"
#include "pkgs/serve/serve.h"
#include "pkgs/shell/runtime_socket.h"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kWorkers = 8;
constexpr uint64_t kBodyLimit = 16 * 1024 * 1024;  // profiles are YAML documents
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);

api::Response JsonReply(const api::Request& request, http::status status, std::string message) {
  api::Response res{status, request.version()};
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  res.keep_alive(request.keep_alive());
  if (request.method() != http::verb::head) {
    res.body() = nlohmann::json{{"message", std::move(message)}}.dump();
  }
  res.prepare_payload();
  return res;
}

api::Response Refusal(const api::Request& request, access::Verdict verdict) {
  if (verdict == access::Verdict::kForbidden) {
    return JsonReply(request, http::status::forbidden, "Forbidden");
  }
  api::Response res = JsonReply(request, http::status::unauthorized, "Unauthorized");
  res.set(http::field::www_authenticate, "Bearer");
  return res;
}

// The path of a request target, without its query.
std::string_view TargetPath(const api::Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

}  // namespace

struct Server::Impl {
  Dispatch dispatch;
  std::shared_ptr<shell::EventBus> events;  // may be null: no runtime channel
  std::string secret;                       // never logged
  access::Expected expected;
  tcp::endpoint endpoint;
  // Both are dropped by Stop, which closes every connection.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  asio::thread_pool workers{kWorkers};
  std::thread io_thread;
  std::once_flag stop_once;

  std::string Origin() const {
    auto address = endpoint.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "http://" + host + ":" + std::to_string(endpoint.port());
  }

  // On a worker thread.
  api::Response Handle(const api::Request& incoming) {
    access::Decision decision = access::Check(incoming, expected);
    if (decision.verdict != access::Verdict::kAllow) return Refusal(incoming, decision.verdict);
    api::Request request = incoming;
    access::StripCredentials(request);
    api::Response response;
    try {
      response = dispatch(request);
    } catch (...) {
      safe::CaptureError(errors::Trace(safe::CurrentExceptionError()));
      response = JsonReply(request, http::status::internal_server_error, "Internal Server Error");
    }
    if (decision.set_cookie) response.set(http::field::set_cookie, access::SessionCookie(secret));
    // The page's address may hold the secret: never send it on as a referrer.
    response.set("Referrer-Policy", "no-referrer");
    return response;
  }

  // An upgrade the runtime channel takes over: it passed the access checks
  // and asks for the channel's path while there is a bus to carry.
  bool IsRuntimeChannel(const api::Request& request) const {
    return events && TargetPath(request) == shell::kRuntimeSocketPath &&
           access::Check(request, expected).verdict == access::Verdict::kAllow;
  }

  // The answer to an upgrade request the runtime channel does not take.
  api::Response RefuseUpgrade(const api::Request& request) {
    access::Decision decision = access::Check(request, expected);
    if (decision.verdict != access::Verdict::kAllow) return Refusal(request, decision.verdict);
    if (events && TargetPath(request) != shell::kRuntimeSocketPath) {
      return JsonReply(request, http::status::not_found, "Not Found");
    }
    return JsonReply(request, http::status::not_implemented, "Not Implemented");
  }

  // Handles the request on a worker and completes on the I/O thread. (A
  // co_spawn onto the pool does not reliably resume on the I/O thread with
  // Boost 1.74.)
  template <typename Token>
  auto HandleOnWorker(std::shared_ptr<const api::Request> request, Token&& token) {
    return asio::async_initiate<Token, void(api::Response)>(
        [this, request](auto handler) {
          auto home = asio::get_associated_executor(handler, io->get_executor());
          asio::post(workers, [this, request, home, handler = std::move(handler)]() mutable {
            api::Response response = Handle(*request);
            asio::post(home,
                       [handler = std::move(handler), response = std::move(response)]() mutable {
                         std::move(handler)(std::move(response));
                       });
          });
        },
        token);
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kReadTimeout);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;           // closed, idle too long, or not HTTP
      stream.expires_never();  // a handler may take its time
      if (beast::websocket::is_upgrade(parser.get()) && IsRuntimeChannel(parser.get())) {
        api::Request upgrade = parser.release();
        access::StripCredentials(upgrade);
        // The session holds the bus: it detaches from it when Stop destroys
        // the io_context, whatever the order of the server's members.
        std::shared_ptr<shell::EventBus> bus = events;
        co_await shell::ServeRuntimeSocket(std::move(stream), std::move(upgrade), *bus);
        co_return;
      }
      auto request = std::make_shared<const api::Request>(parser.release());
      // No co_await inside a conditional expression: GCC 12 miscompiles it.
      api::Response response;
      if (beast::websocket::is_upgrade(*request)) {
        response = RefuseUpgrade(*request);
      } else {
        response = co_await HandleOnWorker(request, asio::use_awaitable);
      }
      stream.expires_after(kWriteTimeout);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || response.need_eof()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a moment instead of spinning.
        logging::Warnf("serve accept error: {}", ec.message());
        asio::steady_timer pause(*io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      asio::co_spawn(*io, Session(std::move(socket)), asio::detached);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

errors::Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Dispatch dispatch,
                                                      std::shared_ptr<shell::EventBus> events) {
  auto endpoint = ParseLoopbackAddress(address);
  if (!endpoint.ok()) return endpoint.error();
  auto impl = std::make_unique<Impl>();
  impl->dispatch = std::move(dispatch);
  impl->events = std::move(events);
  impl->secret = helper::GeneratePassword();

  boost::system::error_code ec;
  auto& acceptor = *impl->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Errorf("serve on {}: {}", address, ec.message());
  impl->endpoint = acceptor.local_endpoint();

  std::string port = std::to_string(impl->endpoint.port());
  impl->expected.secret = impl->secret;
  impl->expected.hosts = {impl->Origin().substr(7), "localhost:" + port};

  asio::co_spawn(*impl->io, impl->Accept(), asio::detached);
  Impl* raw = impl.get();
  impl->io_thread = std::thread([raw] { raw->io->run(); });
  logging::Infof("serve mode listening on {}", raw->Origin());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stop_once, [this] {
    impl_->io->stop();
    if (impl_->io_thread.joinable()) impl_->io_thread.join();
    // Requests being handled finish first: their sessions wait for them.
    impl_->workers.stop();
    impl_->workers.join();
    impl_->acceptor.reset();
    impl_->io.reset();  // destroys the sessions, closing their connections
  });
}

uint16_t Server::port() const { return impl_->endpoint.port(); }

std::string Server::Origin() const { return impl_->Origin(); }

std::string Server::ServingLine() const {
  return "serving " + impl_->Origin() + "/?token=" + impl_->secret;
}

}  // namespace serve
