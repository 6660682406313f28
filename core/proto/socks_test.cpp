/*
 * Tests the SOCKS5 and SOCKS4/4a codecs on hand-built byte strings and on encoder-to-parser round
 * trips. The request table pairs each input with its expected status, and the decoded fields are
 * compared only for kOk cases. Other tests cover greetings, user/password, replies, UDP datagrams
 * and the SOCKS4a domain form, each including incomplete and malformed inputs.
 */
#include "core/proto/socks.h"

#include <gtest/gtest.h>

namespace core::proto {
namespace {

using namespace std::string_literals;

// One parser case; addr and cmd are compared only when status is kOk.
struct RequestCase {
  std::string name;
  std::string bytes;
  ParseStatus status;
  SocksAddr addr;
  uint8_t cmd;
};

TEST(Socks5Test, ParsesRequests) {
  // The IPv6 case is fifteen zeros then 0x01, which is ::1, with port 0x0035 = 53. "truncated
  // domain" declares 11 bytes but carries 4, so it is incomplete, not bad.
  const RequestCase cases[] = {
      {"ipv4 connect",
       "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s,
       ParseStatus::kOk,
       {"127.0.0.1", false, 80},
       1},
      {"domain connect",
       "\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s,
       ParseStatus::kOk,
       {"example.com", true, 443},
       1},
      {"ipv6 udp",
       "\x05\x03\x00\x04"s + std::string(15, '\0') + "\x01\x00\x35"s,
       ParseStatus::kOk,
       {"::1", false, 53},
       3},
      {"truncated domain", "\x05\x01\x00\x03\x0b"s + "exam"s, ParseStatus::kNeedMore, {}, 0},
      {"only version", "\x05"s, ParseStatus::kNeedMore, {}, 0},
      {"wrong version", "\x04\x01\x00\x01"s, ParseStatus::kBad, {}, 0},
      {"bad address type", "\x05\x01\x00\x09\x00\x00"s, ParseStatus::kBad, {}, 0},
      {"empty domain", "\x05\x01\x00\x03\x00\x00\x50"s, ParseStatus::kBad, {}, 0},
      {"reserved byte set", "\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50"s, ParseStatus::kBad, {}, 0},
  };
  for (const auto& c : cases) {
    socks5::Request req;
    EXPECT_EQ(socks5::ParseRequest(c.bytes, req), c.status) << c.name;
    if (c.status != ParseStatus::kOk) continue;
    EXPECT_EQ(req.addr, c.addr) << c.name;
    EXPECT_EQ(req.cmd, c.cmd) << c.name;
    // None of the inputs has trailing bytes, so a whole message must use all of it.
    EXPECT_EQ(req.consumed, c.bytes.size()) << c.name;
  }
}

TEST(Socks5Test, RequestRoundTripsThroughEncoder) {
  for (SocksAddr addr : {SocksAddr{"10.1.2.3", false, 1}, SocksAddr{"2001:db8::1", false, 65535},
                         SocksAddr{"host.example", true, 8080}}) {
    // The trailing "tail" shows that consumed stops at the end of the request.
    std::string bytes = socks5::EncodeRequest(socks5::kCmdConnect, addr) + "tail";
    socks5::Request req;
    ASSERT_EQ(socks5::ParseRequest(bytes, req), ParseStatus::kOk);
    EXPECT_EQ(req.addr, addr);
    EXPECT_EQ(bytes.substr(req.consumed), "tail");
  }
}

TEST(Socks5Test, GreetingAndUserPass) {
  socks5::Greeting g;
  EXPECT_EQ(socks5::ParseGreeting("\x05\x02\x00\x02"s, g), ParseStatus::kOk);
  EXPECT_EQ(g.methods, (std::vector<uint8_t>{0, 2}));
  // Declares two methods but carries one, so it is incomplete; the next line offers zero methods,
  // and the one after starts with 'G' instead of version 5.
  EXPECT_EQ(socks5::ParseGreeting("\x05\x02\x00"s, g), ParseStatus::kNeedMore);
  EXPECT_EQ(socks5::ParseGreeting("\x05\x00"s, g), ParseStatus::kBad);
  EXPECT_EQ(socks5::ParseGreeting("GET / HTTP/1.1"s, g), ParseStatus::kBad);

  socks5::UserPass up;
  std::string bytes = socks5::EncodeUserPass("user", "0123");
  ASSERT_EQ(socks5::ParseUserPass(bytes, up), ParseStatus::kOk);
  EXPECT_EQ(up.user, "user");
  EXPECT_EQ(up.pass, "0123");
  // Five bytes end inside the user name.
  EXPECT_EQ(socks5::ParseUserPass(bytes.substr(0, 5), up), ParseStatus::kNeedMore);
}

TEST(Socks5Test, ReplyCarriesCodeAndBoundAddress) {
  std::string bytes = socks5::EncodeReply(socks5::kRepSucceeded, {"127.0.0.1", false, 1080});
  uint8_t rep = 99;
  SocksAddr bound;
  std::size_t used = 0;
  ASSERT_EQ(socks5::ParseReply(bytes, rep, bound, used), ParseStatus::kOk);
  EXPECT_EQ(rep, 0);
  EXPECT_EQ(bound, (SocksAddr{"127.0.0.1", false, 1080}));
  // 3 header bytes + ATYP 1 + 4 address bytes + 2 port bytes = 10.
  EXPECT_EQ(used, 10u);
}

TEST(Socks5Test, UdpDatagrams) {
  std::string bytes = socks5::EncodeUdp({"dns.example", true, 53}, "query");
  socks5::UdpPacket p;
  ASSERT_EQ(socks5::ParseUdp(bytes, p), ParseStatus::kOk);
  EXPECT_EQ(p.addr, (SocksAddr{"dns.example", true, 53}));
  EXPECT_EQ(p.payload, "query");
  // A nonzero FRAG byte marks a fragment, which ParseUdp refuses.
  bytes[2] = 1;  // a fragment
  EXPECT_EQ(socks5::ParseUdp(bytes, p), ParseStatus::kBad);
  // A datagram too short to reach ATYP is bad, never incomplete.
  EXPECT_EQ(socks5::ParseUdp("\0\0"s, p), ParseStatus::kBad);
}

TEST(Socks4Test, ParsesSocks4AndSocks4a) {
  socks4::Request req;
  std::string v4 = "\x04\x01\x00\x50\x0a\x00\x00\x01user\0"s;
  ASSERT_EQ(socks4::ParseRequest(v4, req), ParseStatus::kOk);
  EXPECT_EQ(req.addr, (SocksAddr{"10.0.0.1", false, 80}));
  EXPECT_EQ(req.user, "user");
  EXPECT_EQ(req.consumed, v4.size());

  std::string v4a = "\x04\x01\x01\xbb\x00\x00\x00\x01\0example.org\0"s;
  ASSERT_EQ(socks4::ParseRequest(v4a, req), ParseStatus::kOk);
  EXPECT_EQ(req.addr, (SocksAddr{"example.org", true, 443}));
  // Dropping the last three bytes removes the host's NUL, so more input is awaited.
  EXPECT_EQ(socks4::ParseRequest(v4a.substr(0, v4a.size() - 3), req), ParseStatus::kNeedMore);
  // A 4a request with an empty host is bad.
  EXPECT_EQ(socks4::ParseRequest("\x04\x01\x00\x50\x00\x00\x00\x01\0\0"s, req), ParseStatus::kBad);
  // 300 user bytes with no NUL pass the 255-byte limit, so the request is bad rather than
  // incomplete.
  EXPECT_EQ(socks4::ParseRequest("\x04\x01\x00\x50\x0a\x00\x00\x01"s + std::string(300, 'u'), req),
            ParseStatus::kBad);
}

}  // namespace
}  // namespace core::proto
