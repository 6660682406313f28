/*
 * Tests the HTTP proxy helpers: head parsing and its failure cases, authority and absolute-target
 * parsing, origin request rewriting, keep-alive rules, body framing fed in pieces of different
 * sizes, response framing by status and method, and Base64.
 */
#include "core/proto/http.h"

#include <gtest/gtest.h>

namespace core::proto::http {
namespace {

TEST(HttpTest, ParsesRequestHeads) {
  RequestHead head;
  std::string in =
      "GET http://example.com:8080/a?b=1 HTTP/1.1\r\nHost: example.com:8080\r\n"
      "Proxy-Connection: keep-alive\r\n\r\nBODY";
  ASSERT_EQ(ParseRequestHead(in, head), ParseStatus::kOk);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "http://example.com:8080/a?b=1");
  // consumed must point exactly at the bytes after the blank line, which leaves "BODY" for body
  // framing.
  EXPECT_EQ(in.substr(head.consumed), "BODY");
  // Header lookup ignores case: "host" finds "Host".
  EXPECT_EQ(FindHeader(head.headers, "host"), "example.com:8080");

  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nHost: x\r\n", head), ParseStatus::kNeedMore);
  EXPECT_EQ(ParseRequestHead("GET / HTTP/9.9\r\n\r\n", head), ParseStatus::kBad);
  EXPECT_EQ(ParseRequestHead("GET /\r\n\r\n", head), ParseStatus::kBad);
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nno colon\r\n\r\n", head), ParseStatus::kBad);
  // A buffer longer than kMaxHeadSize with no blank line fails instead of asking for more.
  EXPECT_EQ(ParseRequestHead(std::string(kMaxHeadSize + 1, 'a'), head), ParseStatus::kBad);
}

TEST(HttpTest, ParsesAuthoritiesAndAbsoluteTargets) {
  struct Case {
    std::string in;
    bool ok;
    SocksAddr addr;
  };
  // Each expected SocksAddr lists the host, whether it is a domain, and the port. A bare IPv6
  // address and ports 0 or above 65535 must fail.
  const Case cases[] = {
      {"example.com:443", true, {"example.com", true, 443}},
      {"example.com", true, {"example.com", true, 80}},
      {"[2001:db8::1]:8443", true, {"2001:db8::1", false, 8443}},
      {"10.0.0.1:22", true, {"10.0.0.1", false, 22}},
      {"example.com:0", false, {}},
      {"example.com:99999", false, {}},
      {"2001:db8::1", false, {}},
      {":80", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthority(c.in, 80);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*got, c.addr) << c.in;
  }
  // The credentials are dropped, and a query with no path gains a leading slash.
  auto t = ParseAbsoluteTarget("http://user:pw@host.test:81?q=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->addr, (SocksAddr{"host.test", true, 81}));
  EXPECT_EQ(t->path, "/?q=1");
  EXPECT_FALSE(ParseAbsoluteTarget("/relative"));
  EXPECT_FALSE(ParseAbsoluteTarget("ftp://host/"));
}

TEST(HttpTest, OriginRequestDropsProxyHeaders) {
  RequestHead head;
  ASSERT_EQ(
      ParseRequestHead("GET http://h/x HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic a\r\n"
                       "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n",
                       head),
      ParseStatus::kOk);
  // Both proxy-only headers vanish, while Host and Accept keep their order.
  EXPECT_EQ(EncodeOriginRequest(head, "/x"), "GET /x HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
}

TEST(HttpTest, KeepAliveFollowsVersionAndHeaders) {
  EXPECT_TRUE(KeepAlive("HTTP/1.1", {}));
  EXPECT_FALSE(KeepAlive("HTTP/1.1", {{"Connection", "Close"}}));
  // HTTP/1.0 closes unless told otherwise; a Proxy-Connection keep-alive is enough to keep it
  // open.
  EXPECT_FALSE(KeepAlive("HTTP/1.0", {}));
  EXPECT_TRUE(KeepAlive("HTTP/1.0", {{"Proxy-Connection", "keep-alive"}}));
}

// Feeds the body in pieces of `step` bytes and returns how many bytes the
// framer took before it was done.
std::size_t FeedInSteps(BodyFramer f, std::string_view body, std::size_t step, bool* done) {
  // The framer is taken by value, so every case and step size starts from a fresh copy. A Feed
  // that takes nothing ends the loop instead of spinning.
  std::size_t used = 0;
  while (used < body.size() && !f.done() && !f.bad()) {
    std::size_t n = f.Feed(body.substr(used, std::min(step, body.size() - used)));
    used += n;
    if (n == 0) break;
  }
  *done = f.done();
  return used;
}

TEST(HttpTest, FramesBodiesAcrossAnySplit) {
  // Two chunks, a chunk extension, a trailer and the final blank line. The "NEXT" appended in the
  // cases must be left unconsumed.
  const std::string chunked = "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
  struct Case {
    std::string name;
    BodyFramer framer;
    std::string body;
    std::size_t want_used;
    bool want_done;
  };
  const Case cases[] = {
      {"length", BodyFramer::Length(5), "hellonext", 5, true},
      {"chunked", BodyFramer::Chunked(), chunked + "NEXT", chunked.size(), true},
      {"chunked missing crlf", BodyFramer::Chunked(), "1\r\nab\r\n", 4, false},
      {"chunked bad size", BodyFramer::Chunked(), "zz\r\n", 4, false},
      {"until close", BodyFramer::UntilClose(), "everything", 10, false},
  };
  for (const auto& c : cases) {
    // Step 1 splits at every byte, 3 splits inside size lines and data, and 1000 delivers
    // everything at once; the results must not differ.
    for (std::size_t step : {1u, 3u, 1000u}) {
      bool done = false;
      std::size_t used = FeedInSteps(c.framer, c.body, step, &done);
      EXPECT_EQ(done, c.want_done) << c.name << " step " << step;
      // The byte count is compared only for finished bodies; failed and until-close cases check
      // only that they are not done.
      if (c.want_done) EXPECT_EQ(used, c.want_used) << c.name << " step " << step;
    }
  }
}

TEST(HttpTest, ResponseFramingByStatusAndMethod) {
  ResponseHead head;
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", head),
            ParseStatus::kOk);
  // The same 200 head has no body for HEAD but a 3-byte body for GET.
  EXPECT_TRUE(BodyFramer::ForResponse(head, "HEAD")->done());
  EXPECT_FALSE(BodyFramer::ForResponse(head, "GET")->done());
  head.status = 304;
  EXPECT_TRUE(BodyFramer::ForResponse(head, "GET")->done());
  head.status = 200;
  // Two conflicting Content-Length values make the response unframeable.
  head.headers = {{"Content-Length", "3"}, {"Content-Length", "4"}};
  EXPECT_FALSE(BodyFramer::ForResponse(head, "GET"));
  head.headers = {};
  // With neither a length nor an encoding, the body runs until close.
  EXPECT_TRUE(BodyFramer::ForResponse(head, "GET")->until_close());
  EXPECT_FALSE(BodyFramer::ForRequest({{"Transfer-Encoding", "gzip"}}));
  EXPECT_EQ(ParseResponseHead("HTTP/1.1 20 OK\r\n\r\n", head), ParseStatus::kBad);
}

TEST(HttpTest, Base64) {
  EXPECT_EQ(Base64("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64(""), "");
}

}  // namespace
}  // namespace core::proto::http
