// UDP from the virtual interface: one session per app source endpoint
// (endpoint-independent mapping: the same association, and so the same
// outside address, serves every destination that takes the same route),
// answers written back as IP/UDP packets from the address the app sent to.
// Queries for "dns-hijack" targets are answered by the core's resolver.
// Sessions idle for a while are closed. Runs on the I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/tun/packet.h"
#include "core/tun/tun.h"
#include "core/tunnel/tunnel.h"

namespace core::tun {

// True when `dst` is a "dns-hijack" target for this transport.
bool Hijacks(const std::vector<HijackTarget>& targets, bool tcp, const Endpoint& dst);

// The metadata of a flow from the device, its destination named as
// tunnel::NameDestination does (the UDP sessions need the name before the
// tunnel sees the flow, to answer from the address the app used).
Metadata FlowMetadata(Network network, const Endpoint& app, const Endpoint& dst,
                      const dns::Resolver* resolver);

class UdpSessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view packet)>;

  UdpSessions(asio::any_io_executor ex, tunnel::Tunnel& tunnel, Writer write,
              std::vector<HijackTarget> hijack, Clock::duration idle = std::chrono::seconds(60));
  ~UdpSessions();

  // Takes one datagram read from the device.
  void Handle(const Endpoint& src, const Endpoint& dst, std::string_view payload);
  // Closes sessions idle since before now - idle.
  void Expire(Clock::time_point now);
  // Closes every session; later datagrams are dropped.
  void Close();
  std::size_t size() const { return sessions_.size(); }

  struct Session;

 private:
  asio::any_io_executor ex_;
  tunnel::Tunnel& tunnel_;
  std::shared_ptr<Writer> write_;  // shared with answer loops that may outlive us
  std::vector<HijackTarget> hijack_;
  Clock::duration idle_;
  std::map<Endpoint, std::shared_ptr<Session>> sessions_;
  bool closed_ = false;
};

}  // namespace core::tun
