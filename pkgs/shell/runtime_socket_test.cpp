/*
 * Tests ServeRuntimeSocket over loopback. A fixture runs a listening acceptor on its own
 * io_context thread, reads each connection's HTTP upgrade request and passes it, with the
 * fixture's bus, to ServeRuntimeSocket. Pages are synchronous WebSocket clients on a separate
 * client io_context that is never run, so their blocking reads and writes happen on the test
 * thread. The tests cover events in both directions, call replies, delivery to several pages, and
 * delivery after one page has closed.
 */
#include "pkgs/shell/runtime_socket.h"

// clang-format off
#include <utility>  // before Asio headers (GCC 12 + Boost 1.74)
// clang-format on

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <optional>
#include <thread>

namespace shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A loopback server that hands every upgraded connection to the bus, as
// serve mode does after its access checks.
class RuntimeSocketTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system choose a free port, which Page reads back through
  // local_endpoint; the accept loop is spawned before the thread starts, so io_.run has pending
  // work.
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The close is posted to the server thread because handlers on io_ must not run concurrently
    // with other access; it makes Accept's pending accept fail, which ends its loop.
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
    // The acceptor is reset before the io_context it was built on, and both only after the server
    // thread has joined.
    acceptor_storage_.reset();
    io_storage_.reset();  // pages still connected: their sessions end here
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A failed accept, as after the acceptor is closed in TearDown, ends the loop.
      if (ec) co_return;
      // Each connection runs as its own detached coroutine so the loop goes straight back to
      // accepting.
      asio::co_spawn(io_, Session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    // A connection that closes or sends a malformed request before a full request is read never
    // reaches the bus.
    if (ec) co_return;
    // The stream and request are moved in, so ServeRuntimeSocket owns the connection from here on.
    co_await ServeRuntimeSocket(std::move(stream), std::move(request), bus_);
  }

  // A connected page.
  std::unique_ptr<websocket::stream<tcp::socket>> Page() {
    auto page = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
    // The connect and handshake are blocking calls, so client_io_ never has to run.
    page->next_layer().connect(acceptor_.local_endpoint());
    page->handshake("127.0.0.1", std::string(kRuntimeSocketPath));
    return page;
  }
  static Json Read(websocket::stream<tcp::socket>& page) {
    beast::flat_buffer buffer;
    // Blocks until one whole message arrives; a failed read or bad JSON throws and fails the test.
    page.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  // The bus outlives the server's io_context, as the shell's bus outlives
  // serve mode.
  EventBus bus_{RuntimeCalls{.environment = [] { return Json{{"platform", "linux"}}; }}};
  // The io_context and acceptor sit in optionals so TearDown can destroy them in a set order; the
  // references name the contained values.
  std::optional<asio::io_context> io_storage_{std::in_place};
  asio::io_context& io_ = *io_storage_;
  asio::io_context client_io_;
  std::optional<tcp::acceptor> acceptor_storage_{std::in_place, io_};
  tcp::acceptor& acceptor_ = *acceptor_storage_;
  std::thread thread_;
};

// A page event reaches a bus listener, an Emit reaches the page as an event message, and call id 9
// is answered by a reply with the same id and the environment result.
TEST_F(RuntimeSocketTest, CarriesEventsBothWaysAndAnswersCalls) {
  std::promise<Json> heard;
  bus_.Once("app:frontend:ready", [&](const Json& d) { heard.set_value(d); });
  auto page = Page();
  page->write(
      asio::buffer(std::string(R"({"kind":"event","name":"app:frontend:ready","data":{}})")));
  auto got = heard.get_future();
  // The 10-second bound keeps a lost message from hanging the test.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), Json::object());

  bus_.Emit("app:startup", Json{{"autorun", false}});
  EXPECT_EQ(Read(*page),
            (Json{{"kind", "event"}, {"name", "app:startup"}, {"data", {{"autorun", false}}}}));

  page->write(
      asio::buffer(std::string(R"({"kind":"call","id":9,"method":"environment","args":{}})")));
  EXPECT_EQ(Read(*page), (Json{{"kind", "reply"}, {"id", 9}, {"result", {{"platform", "linux"}}}}));
}

TEST_F(RuntimeSocketTest, EveryPageGetsEventsUntilItCloses) {
  auto first = Page();
  auto second = Page();
  // Both are attached once each has been answered.
  for (auto* page : {first.get(), second.get()}) {
    page->write(asio::buffer(std::string(R"({"kind":"call","id":1,"method":"environment"})")));
    Read(*page);
  }
  bus_.Emit("focus", true);
  EXPECT_EQ(Read(*first)["name"], "focus");
  EXPECT_EQ(Read(*second)["name"], "focus");

  first->close(websocket::close_code::normal);
  beast::flat_buffer rest;
  beast::error_code ec;
  first->read(rest, ec);  // until the server's close answer
  // Emitting after a page left still reaches the others.
  for (int i = 0; i < 50; ++i) bus_.Emit("tick", i);
  EXPECT_EQ(Read(*second)["data"], 0);
}

}  // namespace
}  // namespace shell
