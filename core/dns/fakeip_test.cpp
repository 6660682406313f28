#include "core/dns/fakeip.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace core::dns {
namespace {

asio::ip::address Ip(const char* text) { return asio::ip::make_address(text); }

TEST(FakeIpPool, AllocatesStableAddressesThatLeadBack) {
  FakeIpPool pool("198.18.0.0/16");
  auto a = pool.Allocate("a.example");
  auto b = pool.Allocate("B.Example.");
  EXPECT_EQ(a, asio::ip::make_address_v4("198.18.0.4"));  // the TUN device keeps .0-.3
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.Allocate("A.EXAMPLE"), a);
  EXPECT_EQ(pool.Lookup(a), "a.example");
  EXPECT_EQ(pool.Lookup(b), "b.example");
  EXPECT_EQ(pool.Lookup(Ip("198.18.9.9")), std::nullopt);  // in range, never handed out
  EXPECT_EQ(pool.Lookup(Ip("10.0.0.1")), std::nullopt);
  EXPECT_TRUE(pool.Contains(Ip("198.18.255.255")));
  EXPECT_FALSE(pool.Contains(Ip("198.19.0.1")));
  EXPECT_FALSE(pool.Contains(Ip("::1")));
}

TEST(FakeIpPool, ReusesTheOldestWhenFull) {
  FakeIpPool pool("10.0.0.0/29");  // .4, .5, .6 usable; .7 is the broadcast address
  std::set<std::string> seen;
  for (const char* name : {"n1", "n2", "n3"}) seen.insert(pool.Allocate(name).to_string());
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.4", "10.0.0.5", "10.0.0.6"}));
  auto reused = pool.Allocate("n4");
  EXPECT_EQ(reused.to_string(), "10.0.0.4");
  EXPECT_EQ(pool.Lookup(reused), "n4");
  // n1 lost its address: it gets a new one, and n2 (now the oldest) makes room.
  EXPECT_EQ(pool.Allocate("n1").to_string(), "10.0.0.5");
  EXPECT_EQ(pool.Lookup(Ip("10.0.0.5")), "n1");
}

TEST(FakeIpPool, RefusesBadRanges) {
  for (const char* bad :
       {"198.18.0.0", "198.18.0.0/30", "fd00::/64", "x/16", "198.18.0.0/33", "198.18.0.0/1x"}) {
    EXPECT_THROW(FakeIpPool pool(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace core::dns
