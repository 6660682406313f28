// Serve mode over real loopback sockets.
#include "pkgs/serve/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "pkgs/logging/logging.h"
#include "pkgs/serve/access.h"
#include "pkgs/shell/runtime_socket.h"
#include "pkgs/shell/startup_events.h"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A client connection to the server under test.
class Client {
 public:
  // Each Client has its own io_context and one blocking connection to the IPv4 loopback, so
  // several Sends can share a connection.
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  api::Response Send(api::Request request) {
    request.prepare_payload();
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    // A HEAD reply carries a Content-Length but no body, so the parser must skip the body instead
    // of waiting for bytes that never come.
    if (request.method() == http::verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // The buffer outlives each Send, so bytes read past one response stay for the next on the same
  // connection.
  beast::flat_buffer buffer_;
};

// A server whose dispatch records what reached it and answers with the
// target it saw.
class ServeMode : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. The dispatch runs on several worker threads, so seen_
  // is guarded by mu_. Echoing the target lets tests see exactly what query reached the dispatch.
  void SetUp() override {
    auto started = Server::Start("127.0.0.1:0", [this](const api::Request& req) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      api::Response res{http::status::ok, req.version()};
      res.keep_alive(req.keep_alive());
      res.body() = std::string(req.target());
      res.prepare_payload();
      return res;
    });
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(started).value();
    std::smatch m;
    line_ = server_->ServingLine();
    // The line must hold the bound port and a 32-character lowercase hex secret; both captures are
    // checked or kept below.
    ASSERT_TRUE(std::regex_match(
        line_, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
        << line_;
    EXPECT_EQ(std::stoi(m[1]), server_->port());
    secret_ = m[2];
    // The same form of Host the server accepts for its bound address.
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  // Sets only Host, so a bare Get passes the Host check and fails the secret check with 401.
  api::Request Get(const std::string& target) {
    api::Request req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    return req;
  }

  // A fresh connection per request, so one case's refusal cannot affect the next case.
  api::Response Send(api::Request req) { return Client(server_->port()).Send(std::move(req)); }

  std::unique_ptr<Server> server_;
  std::string line_, secret_, host_;
  std::mutex mu_;
  std::vector<api::Request> seen_;
};

// Host and Origin are checked before the secret, so a wrong host gives 403 even with a valid
// bearer. Five cases pass: query token, cookie, bearer, localhost host and same origin.
TEST_F(ServeMode, AcceptsOnlyRequestsThatCarryTheSecret) {
  struct Case {
    std::string name;
    std::function<void(api::Request&)> edit;
    unsigned status;
  };
  const std::string port = std::to_string(server_->port());
  const Case cases[] = {
      {"nothing", [](api::Request&) {}, 401},
      {"wrong token",
       [](api::Request& r) { r.target("/api/version?token=0123456789abcdef0123456789abcdef"); },
       401},
      {"token prefix", [&](api::Request& r) { r.target("/?token=" + secret_.substr(0, 31)); }, 401},
      {"query token", [&](api::Request& r) { r.target("/?token=" + secret_); }, 200},
      {"cookie",
       [&](api::Request& r) { r.set(http::field::cookie, "a=b; vusk_serve_token=" + secret_); },
       200},
      {"bearer", [&](api::Request& r) { r.set(http::field::authorization, "Bearer " + secret_); },
       200},
      {"basic", [&](api::Request& r) { r.set(http::field::authorization, "Basic " + secret_); },
       401},
      {"localhost host",
       [&](api::Request& r) {
         // An upper-case host name is expected to pass, so the Host comparison must ignore case.
         r.set(http::field::host, "LOCALHOST:" + port);
         r.set(http::field::authorization, "Bearer " + secret_);
       },
       200},
      {"same origin",
       [&](api::Request& r) {
         r.set(http::field::origin, "http://" + host_);
         r.set(http::field::authorization, "Bearer " + secret_);
       },
       200},
      {"foreign host",
       [&](api::Request& r) {
         r.set(http::field::host, "evil.example:" + port);
         r.set(http::field::authorization, "Bearer " + secret_);
       },
       403},
      {"other port",
       [&](api::Request& r) {
         // The right address with the wrong port is still a foreign host.
         r.set(http::field::host, "127.0.0.1:1");
         r.set(http::field::authorization, "Bearer " + secret_);
       },
       403},
      {"no host",
       [&](api::Request& r) {
         // A request without Host is refused, never treated as local.
         r.erase(http::field::host);
         r.set(http::field::authorization, "Bearer " + secret_);
       },
       403},
      {"foreign origin",
       [&](api::Request& r) {
         r.set(http::field::origin, "http://evil.example");
         r.set(http::field::authorization, "Bearer " + secret_);
       },
       403},
      {"null origin",
       [&](api::Request& r) {
         // The origin "null" is refused even with a valid query token, and the refusal sets no
         // cookie.
         r.set(http::field::origin, "null");
         r.target("/?token=" + secret_);
       },
       403},
  };
  // Each case starts from a plain Get("/") carrying only Host, then applies its edit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Request req = Get("/");
    c.edit(req);
    api::Response res = Send(req);
    EXPECT_EQ(res.result_int(), c.status);
    bool sets_cookie = res.count(http::field::set_cookie) > 0;
    // Only a secret in the query sets the cookie; the cookie and bearer forms already hold it.
    EXPECT_EQ(sets_cookie, c.name == "query token");
  }
  std::lock_guard lock(mu_);
  // The five accepted cases listed above are the only ones the dispatch may record.
  EXPECT_EQ(seen_.size(), 5u) << "refused requests never reach the dispatch";
}

TEST_F(ServeMode, TokenInTheQuerySetsAStrictHttpOnlyCookie) {
  api::Response res = Send(Get("/?token=" + secret_));
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::set_cookie],
            "vusk_serve_token=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
  // Keeps the page address, which may hold the token, out of any Referer header.
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
}

TEST_F(ServeMode, TheSecretNeverReachesTheDispatch) {
  // The token sits between two other parameters, so stripping must remove it and one '&', leaving
  // "a=1&b=%20" with its escape untouched.
  api::Request req = Get("/api/state/x?a=1&token=" + secret_ + "&b=%20");
  req.set(http::field::cookie, "vusk_serve_token=" + secret_);
  req.set(http::field::authorization, "Bearer " + secret_);
  api::Response res = Send(req);
  ASSERT_EQ(res.result_int(), 200);
  // The dispatch echoes its target, so this is the query after stripping.
  EXPECT_EQ(res.body(), "/api/state/x?a=1&b=%20");
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].count(http::field::cookie), 0u);
  EXPECT_EQ(seen_[0].count(http::field::authorization), 0u);
}

// One Client sends three requests; each answer on the same connection proves the server reads
// further requests after a reply.
TEST_F(ServeMode, KeepsAConnectionForManyRequests) {
  Client client(server_->port());
  for (int i = 0; i < 3; ++i) {
    api::Request req = Get("/n" + std::to_string(i));
    req.set(http::field::authorization, "Bearer " + secret_);
    api::Response res = client.Send(req);
    EXPECT_EQ(res.body(), "/n" + std::to_string(i));
  }
}

// Without a bus the access checks still come first: no secret gives 401, and a valid secret gives
// 501 rather than an upgrade.
TEST_F(ServeMode, RefusesWebSocketUpgradesWithoutAnEventBus) {
  api::Request req = Get(std::string(shell::kRuntimeSocketPath));
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  EXPECT_EQ(Send(req).result_int(), 401);
  req.set(http::field::authorization, "Bearer " + secret_);
  EXPECT_EQ(Send(req).result_int(), 501);
}

// port() is still read after Stop; the connect must fail because the acceptor is closed.
TEST_F(ServeMode, StopClosesTheListener) {
  server_->Stop();
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()), ec);
  EXPECT_TRUE(ec);
}

// The page's runtime channel: the event bus over a WebSocket behind the
// same access checks as every other request.
class RuntimeChannel : public ::testing::Test {
 protected:
  using Page = websocket::stream<tcp::socket>;
  // Headers the test's page sends with its upgrade request.
  using Headers = std::vector<std::pair<http::field, std::string>>;

  // AnswerStartup with autorun true makes the bus answer each ready page with app:startup
  // {"autorun": true}. The dispatch is never reached by these tests.
  void SetUp() override {
    shell::AnswerStartup(*bus_, /*autorun=*/true);
    auto started = Server::Start(
        "127.0.0.1:0", [](const api::Request&) { return api::Response{}; }, bus_);
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(started).value();
    std::string line = server_->ServingLine();
    // The secret is the last 32 characters of the serving line.
    secret_ = line.substr(line.size() - 32);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  // Opens a WebSocket to `target`; null when refused.
  std::unique_ptr<Page> Connect(const std::string& target, const Headers& headers) {
    auto page = std::make_unique<Page>(io_);
    page->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()));
    // The decorator adds the test's headers to Beast's own upgrade request, as a browser page
    // would send cookie and Origin.
    page->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    beast::error_code ec;
    page->handshake(host_, target, ec);
    // Any handshake failure, including a refusal, yields null.
    if (ec) return nullptr;
    return page;
  }
  // The status of the answer to a browser's upgrade request (Beast's client
  // handshake does not report the status of a refusal).
  unsigned UpgradeStatus(const std::string& target, const Headers& headers) {
    // Sends a raw upgrade request with a Client, so the status of a refusal can be read.
    api::Request req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    for (const auto& [name, value] : headers) req.set(name, value);
    return Client(server_->port()).Send(req).result_int();
  }
  // A page that holds the session cookie and comes from the server's own origin.
  std::unique_ptr<Page> ConnectWithCookie() {
    return Connect(std::string(shell::kRuntimeSocketPath),
                   {{http::field::cookie, std::string(kCookieName) + "=" + secret_},
                    {http::field::origin, server_->Origin()}});
  }

  static void SendEvent(Page& page, const std::string& name) {
    page.text(true);
    // A text frame carrying {"kind":"event","name":name,"data":{}}.
    page.write(asio::buffer(
        shell::Json{{"kind", "event"}, {"name", name}, {"data", shell::Json::object()}}.dump()));
  }
  static shell::Json Read(Page& page) {
    beast::flat_buffer buffer;
    // Blocks until one whole message arrives.
    page.read(buffer);
    return shell::Json::parse(beast::buffers_to_string(buffer.data()));
  }
  static shell::Json Event(const std::string& name, shell::Json data) {
    return {{"kind", "event"}, {"name", name}, {"data", std::move(data)}};
  }

  asio::io_context io_;
  std::shared_ptr<shell::EventBus> bus_ = std::make_shared<shell::EventBus>();
  std::unique_ptr<Server> server_;
  std::string secret_, host_;
};

// The second page's ready event is answered on both pages: the first must read a second
// app:startup too.
TEST_F(RuntimeChannel, AnswersEveryReadyPageWithTheStartupFacts) {
  auto first = ConnectWithCookie();
  ASSERT_TRUE(first);
  SendEvent(*first, "app:frontend:ready");
  EXPECT_EQ(Read(*first), Event("app:startup", {{"autorun", true}}));

  // A reload: a new connection reports ready again and is answered again.
  auto second = ConnectWithCookie();
  ASSERT_TRUE(second);
  SendEvent(*second, "app:frontend:ready");
  EXPECT_EQ(Read(*second), Event("app:startup", {{"autorun", true}}));
  EXPECT_EQ(Read(*first), Event("app:startup", {{"autorun", true}}));
}

TEST_F(RuntimeChannel, CarriesNativeEventsToThePageAndPageEventsToNativeListeners) {
  std::promise<shell::Json> heard;
  // Once registers a native listener that fires a single time; the promise carries its data back
  // to the test thread.
  bus_->Once("app:frontend:shutdown", [&](const shell::Json& d) { heard.set_value(d); });
  auto page = ConnectWithCookie();
  ASSERT_TRUE(page);
  SendEvent(*page, "app:frontend:ready");
  Read(*page);  // attached once answered

  // A native emit reaches the page as an event frame with the same name and data.
  bus_->Emit("state:change:running", "on");
  EXPECT_EQ(Read(*page), Event("state:change:running", "on"));

  SendEvent(*page, "app:frontend:shutdown");
  auto got = heard.get_future();
  // The page event is handled on the server's thread, so the test waits with a limit instead of
  // blocking forever.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), shell::Json::object());
}

TEST_F(RuntimeChannel, RefusesUpgradesThatFailTheChecks) {
  const std::string path(shell::kRuntimeSocketPath);
  const std::string cookie = std::string(kCookieName) + "=" + secret_;
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    unsigned status;
  };
  // The checks keep the same order as plain requests: Origin gives 403, a missing or wrong secret
  // 401. Because a bus exists, an allowed upgrade on another path is 404, not 501.
  const Case cases[] = {
      {"no secret", path, {{http::field::origin, server_->Origin()}}, 401},
      {"wrong cookie", path, {{http::field::cookie, std::string(kCookieName) + "=x"}}, 401},
      {"foreign origin",
       path,
       {{http::field::cookie, cookie}, {http::field::origin, "http://evil.example"}},
       403},
      {"other port origin",
       path,
       {{http::field::cookie, cookie}, {http::field::origin, "http://127.0.0.1:1"}},
       403},
      {"other path", "/events", {{http::field::cookie, cookie}}, 404},
      {"query token", path + "?token=" + secret_, {}, 101},
      {"cookie", path, {{http::field::cookie, cookie}}, 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpgradeStatus(c.target, c.headers), c.status) << c.name;
    // Beast's client handshake must succeed exactly for the cases answered with 101.
    EXPECT_EQ(Connect(c.target, c.headers) != nullptr, c.status == 101) << c.name;
  }
}

TEST_F(RuntimeChannel, StopClosesOpenPages) {
  auto page = ConnectWithCookie();
  ASSERT_TRUE(page);
  SendEvent(*page, "app:frontend:ready");
  Read(*page);
  // Stop destroys the sessions, so the open page's next read must fail.
  server_->Stop();
  beast::flat_buffer buffer;
  beast::error_code ec;
  page->read(buffer, ec);
  EXPECT_TRUE(ec);
  bus_->Emit("focus", true);  // no page left to send to
}

// The control API itself behind serve mode: the Backend's replies pass
// through unchanged, HEAD included, from several threads at once.
TEST(ServeBackend, ServesTheControlApi) {
  auto backend = std::make_shared<api::Backend>();
  api::Dispatcher dispatcher(backend);
  auto server =
      Server::Start("localhost:0", [&dispatcher](const api::Request& r) { return dispatcher(r); });
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string line = (*server)->ServingLine();
  std::string secret = line.substr(line.size() - 32);
  std::string host = "127.0.0.1:" + std::to_string((*server)->port());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads each send twenty requests on their own connection, alternating GET and HEAD; a
  // HEAD reply must have an empty body. Mismatches are counted atomically.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      Client client((*server)->port());
      for (int i = 0; i < 20; ++i) {
        api::Request req{i % 2 ? http::verb::head : http::verb::get, "/api/version", 11};
        req.set(http::field::host, host);
        req.set(http::field::authorization, "Bearer " + secret);
        api::Response res = client.Send(req);
        std::string want = i % 2 ? "" : R"({"status":"OK"})";
        if (res.result_int() != 200 || res.body() != want) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);

  // A path that merely begins with "/api" must still reach the dispatcher's 404 with its JSON
  // message.
  api::Request other{http::verb::get, "/apifoo", 11};
  other.set(http::field::host, host);
  other.set(http::field::authorization, "Bearer " + secret);
  api::Response res = Client((*server)->port()).Send(other);
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), R"({"message":"Not Found"})");
}

TEST(ServeLog, NeverHoldsTheSecret) {
  char path[] = "/tmp/vusk-serve-log-XXXXXX";
  // mkstemp fills in the six X characters and opens the file, so the log goes to a new file of its
  // own.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  logging::SetOutputFd(fd);
  std::string secret;
  {
    auto server = Server::Start("127.0.0.1:0", [](const api::Request&) -> api::Response {
      // Throwing sends every accepted request down the internal error path, which logs.
      throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(server.ok());
    std::string line = (*server)->ServingLine();
    secret = line.substr(line.size() - 32);
    std::string host = "127.0.0.1:" + std::to_string((*server)->port());
    for (const std::string& target :
         std::vector<std::string>{"/?token=" + secret, "/x?token=" + secret + "&y=1", "/nope"}) {
      api::Request req{http::verb::get, target, 11};
      req.set(http::field::host, host);
      req.set(http::field::cookie, "vusk_serve_token=" + secret);
      Client((*server)->port()).Send(req);
    }
    (*server)->Stop();
  }
  // Output goes back to stderr before the file is closed and read.
  logging::SetOutputFd(STDERR_FILENO);
  close(fd);
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // The listening line must be logged, but it holds only the origin, never the secret.
  EXPECT_NE(log.find("serve mode listening on http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST(ParseLoopbackAddress, AcceptsOnlyLoopback) {
  struct Case {
    std::string address;
    std::string want;  // endpoint text, or "" for refused
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:44554", "127.0.0.1:44554"},
      {"localhost:8080", "127.0.0.1:8080"},
      {"[::1]:0", "[::1]:0"},
      {"0.0.0.0:0", ""},
      {"192.168.1.20:80", ""},
      {"[::]:0", ""},
      {"example.com:80", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:8x", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseLoopbackAddress(c.address);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.address;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().message();
    std::ostringstream text;
    text << *got;
    // The endpoint's stream form wraps IPv6 addresses in brackets, matching the wanted text.
    EXPECT_EQ(text.str(), c.want);
  }
  // Start passes the parse refusal on, and its message names loopback.
  auto refused = Server::Start("0.0.0.0:0", [](const api::Request&) { return api::Response{}; });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("loopback"), std::string::npos);
}

TEST(QuitSignal, ReturnsTheSignalThatArrived) {
  for (int number : {SIGTERM, SIGINT}) {
    // The QuitSignal exists before raise, so the signal is caught instead of ending the process;
    // each pass makes a new one.
    QuitSignal quit;
    std::raise(number);
    EXPECT_EQ(quit.Wait(), number);
  }
}

}  // namespace
}  // namespace serve
