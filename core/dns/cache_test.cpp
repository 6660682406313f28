/*
 * Tests the DNS cache with a fake clock that each test advances by hand. They cover counting TTLs
 * down, expiry and removal of entries, separate entries per query type, refusal of replies with a
 * zero TTL, a failure code or no records, and least-recently-used eviction at capacity.
 */
#include "core/dns/cache.h"

#include <gtest/gtest.h>

namespace core::dns {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function captures this, so the FakeClock must outlive the Cache; both are locals
  // of the same test.
  Cache::Clock fn() {
    return [this] { return now; };
  }
};

// Only NOERROR replies get an A record carrying the given TTL. Other codes produce a reply with no
// answers.
Message Reply(const char* name, uint32_t ttl, uint8_t rcode = kNoError) {
  Message reply = MakeReply(MakeQuery(1, name, kTypeA), rcode);
  if (rcode == kNoError)
    reply.answers.push_back(AddressRecord(name, asio::ip::make_address("192.0.2.1"), ttl));
  return reply;
}

TEST(DnsCache, HonoursTtlAndCountsItDown) {
  FakeClock clock;
  Cache cache(16, clock.fn());
  Question q{"a.example", kTypeA, kClassIn};
  cache.Put(q, Reply("a.example", 30));
  clock.now += 10s;
  auto hit = cache.Get(q);
  ASSERT_TRUE(hit);
  // Stored with TTL 30 and read 10 seconds later: 30 - 10 = 20.
  EXPECT_EQ(hit->answers[0].ttl, 20u);
  clock.now += 20s;
  // At 30 seconds now equals expires, so the entry counts as expired and Get removes it, leaving
  // size 0.
  EXPECT_FALSE(cache.Get(q));
  EXPECT_EQ(cache.size(), 0u);
  // Another type of the same name is another entry.
  cache.Put(q, Reply("a.example", 30));
  EXPECT_FALSE(cache.Get(Question{"a.example", kTypeAaaa, kClassIn}));
}

TEST(DnsCache, KeepsOnlyUsableAnswers) {
  FakeClock clock;
  Cache cache(16, clock.fn());
  struct Case {
    const char* name;
    Message reply;
    bool kept;
  };
  Message nx = Reply("nx.example", 0, kNxDomain);  // no SOA: no TTL to keep it for
  const Case cases[] = {
      {"ok.example", Reply("ok.example", 60), true},
      {"zero.example", Reply("zero.example", 0), false},
      {"fail.example", Reply("fail.example", 60, kServFail), false},
      {"nx.example", nx, false},
  };
  for (const auto& c : cases) {
    Question q{c.name, kTypeA, kClassIn};
    cache.Put(q, c.reply);
    EXPECT_EQ(cache.Get(q).has_value(), c.kept) << c.name;
  }
}

TEST(DnsCache, DropsTheLeastRecentlyUsedWhenFull) {
  FakeClock clock;
  Cache cache(2, clock.fn());
  Question a{"a", kTypeA, kClassIn}, b{"b", kTypeA, kClassIn}, c{"c", kTypeA, kClassIn};
  cache.Put(a, Reply("a", 60));
  cache.Put(b, Reply("b", 60));
  // The hit moves a to the front, so b becomes the least recently used entry and is the one
  // evicted when c arrives.
  ASSERT_TRUE(cache.Get(a));  // a is now more recent than b
  cache.Put(c, Reply("c", 60));
  EXPECT_TRUE(cache.Get(a));
  EXPECT_FALSE(cache.Get(b));
  EXPECT_TRUE(cache.Get(c));
}

}  // namespace
}  // namespace core::dns
