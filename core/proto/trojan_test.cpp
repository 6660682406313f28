/*
 * Checks Trojan framing against hand-built bytes. It compares the password hash with a fixed
 * SHA-224 vector and the request header with an exact layout for domain, IPv4 and IPv6 targets.
 * UDP records are parsed back-to-back from one buffer, every strict prefix must report kNeedMore,
 * and a damaged CRLF must report kBad.
 */
#include "core/proto/trojan.h"

#include <gtest/gtest.h>

namespace core::proto::trojan {
namespace {

TEST(TrojanRequest, HeaderCarriesHexSha224CommandAndAddress) {
  EXPECT_EQ(PasswordHash("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  struct Case {
    uint8_t cmd;
    SocksAddr addr;
    std::string tail;
  };
  // Each tail is the command byte followed by the SOCKS5 address encoding.
  const Case cases[] = {
      {kCmdConnect,
       {"example.com", true, 443},
       std::string("\x01\x03\x0b"
                   "example.com\x01\xbb",
                   16)},
      {kCmdConnect, {"127.0.0.1", false, 80}, std::string("\x01\x01\x7f\0\0\x01\0\x50", 8)},
      {kCmdUdpAssociate,
       {"::1", false, 53},
       std::string("\x03\x04", 2) + std::string(15, '\0') + std::string("\x01\0\x35", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRequest(PasswordHash("password"), c.cmd, c.addr),
              PasswordHash("password") + "\r\n" + c.tail + "\r\n")
        << c.addr.host;
  }
}

TEST(TrojanUdp, RecordsRoundTripAndPartialOrBrokenOnesAreReported) {
  SocksAddr to{"10.0.0.1", false, 53};
  std::string rec = EncodeUdp(to, "query") + EncodeUdp({"a.test", true, 9}, "");
  EXPECT_EQ(rec.substr(0, 13), std::string("\x01\x0a\0\0\x01\0\x35\0\x05\r\nqu", 13));
  SocksAddr addr;
  std::string_view payload;
  std::size_t used = 0;
  ASSERT_EQ(ParseUdp(rec, addr, payload, used), ParseStatus::kOk);
  EXPECT_EQ(addr, to);
  EXPECT_EQ(payload, "query");
  // The second record is parsed from where the first ended; its zero length gives an empty
  // payload.
  ASSERT_EQ(ParseUdp(std::string_view(rec).substr(used), addr, payload, used), ParseStatus::kOk);
  EXPECT_EQ(addr.host, "a.test");
  EXPECT_EQ(payload, "");
  std::string one = EncodeUdp(to, "query");
  // Every strict prefix, including the empty one, must be incomplete rather than bad.
  for (std::size_t cut = 0; cut < one.size(); ++cut) {
    EXPECT_EQ(ParseUdp(one.substr(0, cut), addr, payload, used), ParseStatus::kNeedMore) << cut;
  }
  std::string broken = one;
  broken[9] = 'x';  // the CRLF after the length
  EXPECT_EQ(ParseUdp(broken, addr, payload, used), ParseStatus::kBad);
}

}  // namespace
}  // namespace core::proto::trojan
