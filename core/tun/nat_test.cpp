/*
 * Tests NatTable through its public calls with explicit time points, so idle limits are checked to
 * the second without waiting. The tests cover flow creation and lookup in both directions, expiry
 * by connection state, refresh by traffic, reopening a closed tuple and the capacity limit.
 */
#include "core/tun/nat.h"

#include <gtest/gtest.h>

namespace core::tun {
namespace {

using namespace std::chrono_literals;
using Clock = NatTable::Clock;

Endpoint Ep(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

const Endpoint kApp = Ep("198.18.0.1", 40000);
const Endpoint kDst = Ep("203.0.113.10", 80);

TEST(NatTable, ASynOpensAFlowThatBothDirectionsFind) {
  NatTable nat;
  auto t = Clock::now();
  // An ACK for an unknown tuple opens nothing; only the bare SYN that follows does.
  EXPECT_FALSE(nat.Outgoing(kApp, kDst, kTcpAck, t)) << "no flow without a SYN";
  auto port = nat.Outgoing(kApp, kDst, kTcpSyn, t);
  ASSERT_TRUE(port);
  EXPECT_EQ(nat.Outgoing(kApp, kDst, kTcpAck, t), port);
  auto flow = nat.Incoming(*port, kTcpSyn | kTcpAck, t);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->app, kApp);
  EXPECT_EQ(flow->dst, kDst);
  // The neighbouring port has no entry, so Incoming finds nothing there.
  EXPECT_FALSE(nat.Incoming(*port + 1, kTcpAck, t));

  auto other = nat.Outgoing(kApp, Ep("203.0.113.10", 443), kTcpSyn, t);
  ASSERT_TRUE(other);
  // A different destination from the same app endpoint is a separate flow with its own port.
  EXPECT_NE(*other, *port);
  auto v6 = nat.Outgoing(Ep("fdfe:dcba:9876::1", 40000), Ep("2001:db8::1", 80), kTcpSyn, t);
  ASSERT_TRUE(v6);
  // IPv6 endpoints share the table and port range; Find reads the flow without calling Mark.
  EXPECT_EQ(nat.Find(*v6)->dst, Ep("2001:db8::1", 80));
}

TEST(NatTable, FlowsExpireByState) {
  NatTable::Limits limits;
  limits.opening_idle = 30s;
  limits.established_idle = 3600s;
  limits.closing_idle = 60s;
  limits.closed_linger = 5s;
  struct Case {
    const char* what;
    std::vector<std::pair<bool, uint8_t>> packets;  // outgoing?, flags
    Clock::duration kept, gone;
  };
  // In each case, kept is one second under the limit that the final state selects and gone is
  // exactly that limit, since Expire drops at >=; for example, the unanswered SYN stays at 29 s
  // and goes at 30 s.
  const Case cases[] = {
      {"unanswered SYN", {{true, kTcpSyn}}, 29s, 30s},
      {"established", {{true, kTcpSyn}, {false, kTcpSyn | kTcpAck}, {true, kTcpAck}}, 3599s, 3600s},
      {"FIN one way",
       {{true, kTcpSyn}, {false, kTcpSyn | kTcpAck}, {true, kTcpFin | kTcpAck}},
       59s,
       60s},
      {"FIN both ways",
       {{true, kTcpSyn},
        {false, kTcpSyn | kTcpAck},
        {true, kTcpFin | kTcpAck},
        {false, kTcpFin | kTcpAck},
        {true, kTcpAck}},
       4s,
       5s},
      {"RST from the listener", {{true, kTcpSyn}, {false, kTcpRst}}, 4s, 5s},
  };
  for (const auto& c : cases) {
    NatTable nat(limits);
    auto t = Clock::now();
    uint16_t port = 0;
    // Outgoing results are dereferenced directly because every case begins with a SYN that opens
    // the flow, and later outgoing packets find it.
    for (auto [out, flags] : c.packets) {
      if (out) {
        port = *nat.Outgoing(kApp, kDst, flags, t);
      } else {
        ASSERT_TRUE(nat.Incoming(port, flags, t)) << c.what;
      }
    }
    EXPECT_EQ(nat.Expire(t + c.kept), 0u) << c.what;
    EXPECT_EQ(nat.Expire(t + c.gone), 1u) << c.what;
    EXPECT_FALSE(nat.Find(port)) << c.what;
    // After expiry a plain ACK cannot bring the flow back, since only a bare SYN creates one.
    EXPECT_FALSE(nat.Outgoing(kApp, kDst, kTcpAck, t + c.gone)) << c.what;
  }
}

TEST(NatTable, TrafficKeepsAFlowAlive) {
  NatTable::Limits limits;
  limits.established_idle = 10s;
  NatTable nat(limits);
  auto t = Clock::now();
  auto port = *nat.Outgoing(kApp, kDst, kTcpSyn, t);
  nat.Incoming(port, kTcpSyn | kTcpAck, t);
  // This listener ACK moves last to t+8s; at t+15s only 7 s have passed, so nothing goes, and at
  // t+18s the 10 s limit is reached.
  nat.Incoming(port, kTcpAck, t + 8s);
  EXPECT_EQ(nat.Expire(t + 15s), 0u);
  EXPECT_EQ(nat.Expire(t + 18s), 1u);
}

TEST(NatTable, ANewSynOnAClosedTupleGetsAFreshPort) {
  NatTable nat;
  auto t = Clock::now();
  auto first = *nat.Outgoing(kApp, kDst, kTcpSyn, t);
  // The RST marks the entry reset without removing it; the next bare SYN on the same tuple
  // replaces it.
  nat.Incoming(first, kTcpRst, t);
  auto second = nat.Outgoing(kApp, kDst, kTcpSyn, t);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_FALSE(nat.Find(first));
  // A size of 1 shows the old entry was erased, not left beside the new one.
  EXPECT_EQ(nat.size(), 1u);
}

TEST(NatTable, AFullTableRefusesNewFlowsAndPortsAreNotReusedAtOnce) {
  NatTable::Limits limits;
  limits.capacity = 2;
  limits.opening_idle = 1s;
  NatTable nat(limits);
  auto t = Clock::now();
  auto a = nat.Outgoing(kApp, Ep("203.0.113.1", 80), kTcpSyn, t);
  auto b = nat.Outgoing(kApp, Ep("203.0.113.2", 80), kTcpSyn, t);
  ASSERT_TRUE(a && b);
  // The third flow is refused because two entries already meet capacity 2.
  EXPECT_FALSE(nat.Outgoing(kApp, Ep("203.0.113.3", 80), kTcpSyn, t));
  // Both unanswered SYNs are 2 s old against a 1 s opening limit, so both are dropped.
  nat.Expire(t + 2s);
  auto c = nat.Outgoing(kApp, Ep("203.0.113.3", 80), kTcpSyn, t + 2s);
  ASSERT_TRUE(c);
  // A fresh table hands out 1024 and 1025, then 1026, so c does not reuse a port just freed.
  EXPECT_NE(*c, *a);
  EXPECT_NE(*c, *b);
}

}  // namespace
}  // namespace core::tun
