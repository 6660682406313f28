// Local proxy listeners: the mixed port (SOCKS5, SOCKS4/4a and HTTP told
// apart by the first bytes), the HTTP-only port and the SOCKS-only port.
// Each accepted connection runs as its own coroutine; bad or truncated
// input closes that connection only.
#pragma once

#include <memory>
#include <string>

#include "core/net/asio.h"
#include "core/tunnel/tunnel.h"

namespace core::inbound {

enum class Kind { kMixed, kHttp, kSocks };
std::string_view KindName(Kind kind);  // "mixed", "http", "socks"

class Listener {
 public:
  // Binds and starts accepting. Throws boost::system::system_error when the
  // address cannot be bound.
  Listener(asio::any_io_executor ex, Kind kind, const tcp::endpoint& endpoint,
           tunnel::Tunnel& tunnel);
  ~Listener();
  // Stops accepting; open connections carry on.
  void Close();
  tcp::endpoint endpoint() const { return endpoint_; }

  struct State;  // shared with the accept loop

 private:
  std::shared_ptr<State> state_;
  tcp::endpoint endpoint_;
};

// Runs one client connection to its end (used by the listeners and tests).
awaitable<void> ServeClient(Kind kind, tcp::socket socket, tunnel::Tunnel& tunnel);

}  // namespace core::inbound
