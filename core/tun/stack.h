// The packet side of a running device: reads packets, translates TCP towards
// the core's listeners and back, hands UDP to the sessions, and turns each
// accepted connection into a flow through the tunnel.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "core/net/asio.h"
#include "core/tun/nat.h"
#include "core/tun/tun.h"
#include "core/tun/udp.h"

namespace core::tun {

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Takes ownership of the device descriptor `fd`.
  Stack(asio::any_io_executor ex, tunnel::Tunnel& tunnel, int fd, Settings settings);
  ~Stack();

  // Opens the listeners on the device's addresses. Returns why not, or "".
  std::string Listen(bool ipv6);
  // Starts reading packets and accepting flows.
  void Run();
  // Closes every flow and UDP session and passes their last packets to the
  // apps; the device stays open until CloseDevice.
  void Stop();
  void CloseDevice();
  bool stopped() const { return stopped_; }
  // Drops finished or idle translations and UDP sessions.
  void Expire(std::chrono::steady_clock::time_point now);

  // One packet from the device (rewritten in place when forwarded).
  void HandlePacket(std::span<uint8_t> packet);
  // Reads and handles every packet waiting on the device, up to `max`.
  std::size_t Drain(std::size_t max);

 private:
  awaitable<void> ReadLoop();
  awaitable<void> AcceptLoop(tcp::acceptor& acceptor);
  awaitable<void> ServeFlow(tcp::socket socket);
  void HandleTcp(std::span<uint8_t> packet, PacketInfo& info);
  void Write(std::span<const uint8_t> packet);

  asio::any_io_executor ex_;
  tunnel::Tunnel& tunnel_;
  Settings settings_;
  asio::posix::stream_descriptor device_;
  tcp::acceptor listener4_, listener6_;
  uint16_t port4_ = 0, port6_ = 0;
  NatTable nat_;
  UdpSessions udp_;
  std::set<TcpStream*> flows_;  // open TCP flows, reset on Stop
  std::vector<uint8_t> buf_;
  bool stopped_ = false;
};

}  // namespace core::tun
