#include "pkgs/shell/runtime_socket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

namespace shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = websocket::stream<beast::tcp_stream>;

// One page connection. Send may be called from any thread; writes are
// queued on the socket's executor and go out one at a time.
class SocketSink : public PageSink, public std::enable_shared_from_this<SocketSink> {
 public:
  explicit SocketSink(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

  void Send(const std::string& message) override {
    asio::post(socket_->get_executor(), [self = shared_from_this(), message] {
      if (self->closed_) return;
      self->queue_.push_back(message);
      if (self->queue_.size() == 1) self->WriteNext();
    });
  }

  // On the socket's executor, once reading has ended.
  void Close() { closed_ = true; }

 private:
  void WriteNext() {
    socket_->text(true);
    socket_->async_write(asio::buffer(queue_.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->queue_.pop_front();
                           if (ec) self->closed_ = true;
                           if (self->closed_) {
                             self->queue_.clear();
                           } else if (!self->queue_.empty()) {
                             self->WriteNext();
                           }
                         });
  }

  std::shared_ptr<Socket> socket_;  // handlers hold the sink, so the socket outlives them
  std::deque<std::string> queue_;   // used on the socket's executor only
  bool closed_ = false;             // likewise
};

// Keeps the sink attached for the life of the session, also when the
// session's frame is destroyed without finishing (its io_context stopped):
// the bus may outlive the io_context, the socket must not.
class Attachment {
 public:
  Attachment(EventBus& bus, std::shared_ptr<SocketSink> sink) : bus_(bus), sink_(std::move(sink)) {
    bus_.Attach(sink_);
  }
  ~Attachment() { bus_.Detach(sink_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  EventBus& bus_;
  std::shared_ptr<SocketSink> sink_;
};

}  // namespace

asio::awaitable<void> ServeRuntimeSocket(beast::tcp_stream stream,
                                         beast::http::request<beast::http::string_body> upgrade,
                                         EventBus& bus) {
  stream.expires_never();  // the WebSocket's own timeouts take over
  auto socket = std::make_shared<Socket>(std::move(stream));
  socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket->read_message_max(1 << 20);
  beast::error_code ec;
  co_await socket->async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto sink = std::make_shared<SocketSink>(socket);
  auto attachment = std::make_unique<Attachment>(bus, sink);
  beast::flat_buffer buffer;
  for (;;) {
    co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (socket->got_text()) bus.HandlePageMessage(beast::buffers_to_string(buffer.data()), *sink);
    buffer.consume(buffer.size());
  }
  attachment.reset();
  sink->Close();
  if (socket->is_open()) {
    co_await socket->async_close(websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace shell
