// The uplink: the interface that carries the real default route (not our
// own device), found from the main routing table and followed through a
// route-monitor socket.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/net/asio.h"

namespace core::tun {

// The interface of the best default route (IPv4 first, then IPv6) other
// than `exclude_ifindex`; empty when there is none.
std::string FindUplink(int exclude_ifindex);

// Calls `changed(name)` whenever the uplink differs from the last one seen.
class UplinkWatcher {
 public:
  UplinkWatcher(asio::any_io_executor ex, int exclude_ifindex,
                std::function<void(const std::string&)> changed);
  ~UplinkWatcher();
  // The uplink found at start.
  const std::string& current() const;
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core::tun
