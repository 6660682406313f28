// The controller's HTTP server: one coroutine per connection, a deadline on
// every read, streams for /traffic and /logs.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/controller/controller.h"
#include "core/controller/routes.h"
#include "core/log/log.h"

namespace core::controller {

// Held through shared_ptr by the Controller, the accept loop and every session, so the acceptor
// and secret live until the last of them ends.
struct Controller::State {
  State(asio::any_io_executor ex, engine::Engine& e, std::string s)
      : acceptor(ex), engine(e), secret(std::move(s)) {}
  tcp::acceptor acceptor;
  engine::Engine& engine;
  std::string secret;
};

namespace {

// The deadline for each request read and each response write. Handler run time is not covered by
// it.
constexpr auto kReadTimeout = std::chrono::seconds(60);
// A larger body makes the read fail with an error outside the quiet list below, so the client gets
// the 400 answer.
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;  // whole profiles arrive here

// Applied to every non-stream response, including preflights and 401s, so browser clients can read
// errors too.
void AddCors(Response& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.set("Access-Control-Max-Age", "300");
}

// Serves requests one at a time over a kept-alive connection. A new parser is made for each
// request, but the buffer persists, because it can already hold bytes of the next pipelined
// request.
awaitable<void> Session(std::shared_ptr<Controller::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(kReadTimeout);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    // A peer that closed, a timeout or an aborted operation ends the session silently. Any other
    // read error is answered with 400 once.
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != beast::error::timeout && ec != asio::error::operation_aborted) {
        // Malformed request: answer 400 once and close.
        Response res{http::status::bad_request, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"message":"bad request"})";
        res.prepare_payload();
        stream.expires_after(kReadTimeout);
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      }
      break;
    }
    Request req = parser.release();
    // The deadline is lifted while the handler runs, so a long delay test is not cut off. The
    // streams set their own write deadlines.
    stream.expires_never();
    Response res;
    // Preflights skip the secret check, because browsers send no Authorization header on them.
    if (req.method() == http::verb::options) {
      res = Response{http::status::no_content, req.version()};
    } else if (!state->secret.empty() &&
               !Authorized(std::string(req[http::field::authorization]), state->secret)) {
      res = JsonResponse(http::status::unauthorized, {{"message", "Unauthorized"}});
    } else {
      Context ctx{state->engine, stream};
      auto routed = co_await Route(ctx, req);
      if (!routed) break;  // a stream was served; the connection is done
      res = std::move(*routed);
    }
    AddCors(res);
    // The response echoes the request's HTTP version and keep-alive choice. The loop ends after
    // writing when keep-alive is off.
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(kReadTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Ends when Stop closes the acceptor, which makes async_accept fail with operation_aborted. Any
// other accept error simply retries.
awaitable<void> AcceptLoop(std::shared_ptr<Controller::State> state) {
  auto ex = co_await asio::this_coro::executor;
  while (state->acceptor.is_open()) {
    error_code ec;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    // Each connection runs detached. An exception escaping a session is logged there and does not
    // reach the accept loop.
    asio::co_spawn(
        ex,
        [state, s = std::move(socket)]() mutable -> awaitable<void> {
          try {
            co_await Session(state, std::move(s));
          } catch (const std::exception& e) {
            log::Errorf("controller request failed: {}", e.what());
          }
        },
        asio::detached);
  }
}

}  // namespace

// No prepare_payload here; Session calls it after adding the CORS headers.
Response JsonResponse(http::status status, const nlohmann::ordered_json& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump();
  return res;
}

bool Authorized(std::string_view header, std::string_view secret) {
  // Matching is exact and case-sensitive: with secret "s", only the header "Bearer s" passes, and
  // "bearer s" fails.
  std::string want = "Bearer " + std::string(secret);
  // Hashing first makes the comparison independent of where the texts differ
  // and of their lengths.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(header.data()), header.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(want.data()), want.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Example: "a%20b" gives "a b". "%2" and a trailing "%4" fail the length check, and "%zz" fails
// the hex check; all three give nullopt.
std::optional<std::string> UrlDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    // The two characters are known hex digits here, so stoi cannot throw. "%00" puts a NUL byte
    // into the result.
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

Controller::Controller(asio::any_io_executor ex, engine::Engine& engine, std::string secret)
    : state_(std::make_shared<State>(ex, engine, std::move(secret))) {}

// Only the acceptor closes. Running sessions keep the shared state and finish on their own.
Controller::~Controller() { Stop(); }

// "host:port" is split at the last colon. An empty host, as in ":9090", binds 127.0.0.1. A
// non-numeric port makes stoi throw std::invalid_argument. Port 0 lets the system pick a port,
// which endpoint() then reports.
void Controller::Listen(const std::string& host_port) {
  std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("controller address needs a port");
  std::string host = host_port.substr(0, colon);
  if (host.empty()) host = "127.0.0.1";
  auto ip = ParseIp(host);
  if (!ip) throw std::invalid_argument("controller address must be an IP address: " + host);
  int port = std::stoi(host_port.substr(colon + 1));
  if (port < 0 || port > 65535) throw std::invalid_argument("controller port out of range");
  auto& a = state_->acceptor;
  tcp::endpoint ep(*ip, static_cast<uint16_t>(port));
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  log::Infof("RESTful API listening at: {}",
             JoinHostPort(a.local_endpoint().address().to_string(), a.local_endpoint().port()));
  // The accept loop starts only after a successful bind and listen, so an address error surfaces
  // as an exception from Listen.
  asio::co_spawn(a.get_executor(), AcceptLoop(state_), asio::detached);
}

tcp::endpoint Controller::endpoint() const { return state_->acceptor.local_endpoint(); }

// Close errors are ignored so that Stop can run again from the destructor. Connections already
// accepted keep running.
void Controller::Stop() {
  error_code ec;
  state_->acceptor.close(ec);
}

}  // namespace core::controller
