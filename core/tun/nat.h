// The TCP address translation table. An app's flow (A:a -> D:d) read from
// the virtual interface is given a port p; it is then rewritten to
// (remote:p -> local:L) towards the core's listener, and the listener's
// answers (local:L -> remote:p) back to (D:d -> A:a). Entries end after the
// flow ends (FIN both ways, or RST) or after an idle time. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/tun/packet.h"

namespace core::tun {

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t capacity = 16384;                              // flows at once
    Clock::duration established_idle = std::chrono::hours(1);  // no packet either way
    Clock::duration opening_idle = std::chrono::seconds(30);   // SYN seen, no answer yet
    Clock::duration closing_idle = std::chrono::seconds(60);   // FIN one way only
    Clock::duration closed_linger = std::chrono::seconds(5);   // FIN both ways or RST
  };

  struct Flow {
    Endpoint app, dst;  // A:a and D:d
  };

  NatTable() : NatTable(Limits{}) {}
  explicit NatTable(Limits limits);

  // The port for a packet from the app (A:a -> D:d) with `flags`. A new flow
  // is only created by a SYN without ACK; nullopt when there is no flow (or
  // the table is full).
  std::optional<uint16_t> Outgoing(const Endpoint& app, const Endpoint& dst, uint8_t flags,
                                   Clock::time_point now);
  // The flow behind port p for a packet from the listener with `flags`.
  std::optional<Flow> Incoming(uint16_t port, uint8_t flags, Clock::time_point now);
  // The flow behind port p without touching its state (for the listener).
  std::optional<Flow> Find(uint16_t port) const;

  // Drops flows whose time is up. Returns how many.
  std::size_t Expire(Clock::time_point now);
  std::size_t size() const { return by_port_.size(); }
  void Clear();

 private:
  struct Entry {
    Flow flow;
    Clock::time_point last;
    bool syn_acked = false;
    bool fin_out = false, fin_in = false, reset = false;
  };
  Clock::duration IdleLimit(const Entry& e) const;
  void Mark(Entry& e, uint8_t flags, bool outgoing, Clock::time_point now);
  std::optional<uint16_t> Allocate();

  Limits limits_;
  std::map<std::pair<Endpoint, Endpoint>, uint16_t> by_flow_;
  std::unordered_map<uint16_t, Entry> by_port_;
  uint16_t next_port_ = kFirstPort;
  static constexpr uint16_t kFirstPort = 1024;
};

}  // namespace core::tun
