/*
 * Keeps each translated TCP flow in two maps that always change together: by_flow_ finds the port
 * from the app and destination endpoints, and by_port_ holds the entry with its flow, last-packet
 * time and close flags. Outgoing and Incoming record each packet through Mark. IdleLimit turns
 * those flags into how long an entry may stay idle, and Expire, called by the owner, removes
 * entries past that limit from both maps.
 */
#include "core/tun/nat.h"

namespace core::tun {

NatTable::NatTable(Limits limits) : limits_(limits) {}

std::optional<uint16_t> NatTable::Allocate() {
  // The second bound is the count of ports from 1024 to 65535, which is 64512, so the search loop
  // below always finds a free port.
  if (by_port_.size() >= limits_.capacity || by_port_.size() >= 65536 - kFirstPort)
    return std::nullopt;
  // Ports go round the whole range, so a port comes back as late as possible
  // (the listener's side may still hold the old connection in TIME_WAIT).
  while (by_port_.count(next_port_)) next_port_ = next_port_ == 65535 ? kFirstPort : next_port_ + 1;
  uint16_t port = next_port_;
  next_port_ = next_port_ == 65535 ? kFirstPort : next_port_ + 1;
  return port;
}

void NatTable::Mark(Entry& e, uint8_t flags, bool outgoing, Clock::time_point now) {
  e.last = now;
  if (flags & kTcpRst) e.reset = true;
  if (flags & kTcpFin) (outgoing ? e.fin_out : e.fin_in) = true;
  // Only the listener's SYN+ACK counts as the answer that moves an entry from the opening to the
  // established idle limit.
  if (!outgoing && (flags & kTcpSyn) && (flags & kTcpAck)) e.syn_acked = true;
}

std::optional<uint16_t> NatTable::Outgoing(const Endpoint& app, const Endpoint& dst, uint8_t flags,
                                           Clock::time_point now) {
  auto key = std::make_pair(app, dst);
  if (auto it = by_flow_.find(key); it != by_flow_.end()) {
    Entry& e = by_port_.at(it->second);
    // A fresh SYN on a finished flow's tuple starts a new flow.
    if ((e.reset || (e.fin_in && e.fin_out)) && (flags & kTcpSyn) && !(flags & kTcpAck)) {
      // The old port is dropped and a new one is allocated below; the search starts after the old
      // port, so the old port comes back only if every other port is taken.
      by_port_.erase(it->second);
      by_flow_.erase(it);
    } else {
      Mark(e, flags, true, now);
      return it->second;
    }
  }
  // With no entry, only a bare SYN (no ACK, no RST) may open one, so stray ACKs and resets for
  // unknown tuples are refused.
  if (!(flags & kTcpSyn) || (flags & (kTcpAck | kTcpRst))) return std::nullopt;
  auto port = Allocate();
  if (!port) return std::nullopt;
  Entry e{Flow{app, dst}, now};
  by_port_.emplace(*port, e);
  by_flow_.emplace(key, *port);
  return port;
}

std::optional<NatTable::Flow> NatTable::Incoming(uint16_t port, uint8_t flags,
                                                 Clock::time_point now) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  Mark(it->second, flags, false, now);
  return it->second.flow;
}

std::optional<NatTable::Flow> NatTable::Find(uint16_t port) const {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  return it->second.flow;
}

NatTable::Clock::duration NatTable::IdleLimit(const Entry& e) const {
  if (e.reset || (e.fin_in && e.fin_out)) return limits_.closed_linger;
  if (e.fin_in || e.fin_out) return limits_.closing_idle;
  if (!e.syn_acked) return limits_.opening_idle;
  return limits_.established_idle;
}

std::size_t NatTable::Expire(Clock::time_point now) {
  std::size_t dropped = 0;
  for (auto it = by_port_.begin(); it != by_port_.end();) {
    // The comparison uses >=, so an entry with a 10 s limit last touched at t is dropped by
    // Expire(t + 10s).
    if (now - it->second.last >= IdleLimit(it->second)) {
      by_flow_.erase({it->second.flow.app, it->second.flow.dst});
      it = by_port_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void NatTable::Clear() {
  by_port_.clear();
  by_flow_.clear();
}

}  // namespace core::tun
