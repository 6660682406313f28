// The DNS server on the "listen" address: UDP and TCP on the same port,
// answering every query through the resolver in force at that moment.
#pragma once

#include <functional>
#include <memory>

#include "core/dns/resolver.h"
#include "core/net/asio.h"

namespace core::dns {

class Server {
 public:
  using CurrentResolver = std::function<std::shared_ptr<Resolver>()>;
  // Opens both sockets. Throws boost::system::system_error when the address
  // cannot be used.
  Server(asio::any_io_executor ex, const udp::endpoint& listen, CurrentResolver resolver);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  udp::endpoint endpoint() const { return endpoint_; }
  // Stops answering; idempotent.
  void Close();

  struct State;  // shared with the serving coroutines

 private:
  std::shared_ptr<State> state_;
  udp::endpoint endpoint_;
};

}  // namespace core::dns
