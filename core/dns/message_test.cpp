/*
 * Tests the message codec. Round trips through Build and Parse check that names come back
 * normalised and that record data holding names survives a rebuild. A hand-written compressed
 * server reply checks pointers and EDNS. Further tests cover refused malformed input, the SERVFAIL
 * fallback, TTLs taken from SOA records, and reverse names.
 */
#include "core/dns/message.h"

#include <gtest/gtest.h>

namespace core::dns {
namespace {

// Takes ints so test bytes can be written as numbers or characters; each one is narrowed to a
// char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(DnsMessage, QueryRoundTrip) {
  // Mixed case and a trailing dot check that the name is normalised on the way in.
  Message q = MakeQuery(0x1234, "Example.COM.", kTypeAaaa);
  auto parsed = Parse(Build(q));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 0x1234);
  EXPECT_FALSE(parsed->response);
  EXPECT_TRUE(parsed->recursion_desired);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_EQ(parsed->questions[0].name, "example.com");
  EXPECT_EQ(parsed->questions[0].type, kTypeAaaa);
}

TEST(DnsMessage, AnswerRoundTripKeepsRecords) {
  Message reply = MakeReply(MakeQuery(7, "www.example.org", kTypeA), kNoError);
  Record cname;
  cname.name = "www.example.org";
  cname.type = kTypeCname;
  cname.ttl = 300;
  // CNAME data is given in expanded wire form, the form Record::data holds.
  cname.data = Bytes({3, 'c', 'd', 'n', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0});
  reply.answers.push_back(cname);
  reply.answers.push_back(
      AddressRecord("cdn.example.net", asio::ip::make_address("192.0.2.5"), 60));
  reply.answers.push_back(
      AddressRecord("cdn.example.net", asio::ip::make_address("2001:db8::1"), 90));
  auto parsed = Parse(Build(reply));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->response);
  ASSERT_EQ(parsed->answers.size(), 3u);
  EXPECT_EQ(parsed->answers[0].Target(), "cdn.example.net");
  EXPECT_EQ(parsed->answers[1].Address(), asio::ip::make_address("192.0.2.5"));
  EXPECT_EQ(parsed->answers[2].Address(), asio::ip::make_address("2001:db8::1"));
  // The smallest of 300, 60 and 90.
  EXPECT_EQ(MinTtl(*parsed), 60u);
}

// A reply as a server writes it: the answer names point back at the question.
std::string CompressedReply() {
  // Header: id 0xabcd, flags 0x8180 (response, RD, RA), one question, two answers, one additional.
  // The question name sits at offset 12 and "example" at 14. The CNAME data's "b" label lands at
  // offset 39, which the second answer's pointer names.
  return Bytes({0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 1,
                // question: a.example IN A
                1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1,
                // answer 1: name -> offset 12, CNAME b.<pointer to "example" at 14>
                0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 30, 0, 4, 1, 'b', 0xc0, 14,
                // answer 2: name -> "b.example" at offset 39, A 192.0.2.9
                0xc0, 39, 0, 1, 0, 1, 0, 0, 0, 20, 0, 4, 192, 0, 2, 9,
                // additional: EDNS OPT record, tolerated
                0, 0, 41, 4, 208, 0, 0, 0, 0, 0, 0});
}

TEST(DnsMessage, ReadsCompressedNamesAndEdns) {
  auto parsed = Parse(CompressedReply());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 0xabcd);
  ASSERT_EQ(parsed->answers.size(), 2u);
  EXPECT_EQ(parsed->answers[0].name, "a.example");
  EXPECT_EQ(parsed->answers[0].Target(), "b.example");
  EXPECT_EQ(parsed->answers[1].name, "b.example");
  EXPECT_EQ(parsed->answers[1].Address(), asio::ip::make_address("192.0.2.9"));
  ASSERT_EQ(parsed->additional.size(), 1u);
  EXPECT_EQ(parsed->additional[0].type, kTypeOpt);
  // The answer TTLs are 30 and 20; the OPT record's TTL field is not counted.
  EXPECT_EQ(MinTtl(*parsed), 20u);
  // Expanded names survive a rebuild without the original message around them.
  auto again = Parse(Build(*parsed));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers[0].Target(), "b.example");
}

TEST(DnsMessage, RefusesMalformedInput) {
  std::string good = CompressedReply();
  // Every truncation of a valid message is refused, never read past its end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Every prefix must be refused, including those shorter than the 12-byte header.
    EXPECT_FALSE(Parse(good.substr(0, n))) << "length " << n;
  }
  struct Case {
    const char* what;
    std::string wire;
  };
  // A header with id 1 and one question and no records; each case below appends its own question.
  std::string header = Bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // Offset 12 is the self-pointer's own position, and 14 lies ahead of the pointer at 12. The last
  // two cases have one answer each: one declares 200 data bytes but gives 2, and a CNAME declares
  // 2 bytes while its name needs 3.
  const Case cases[] = {
      {"pointer to itself", header + Bytes({0xc0, 12, 0, 1, 0, 1})},
      {"forward pointer", header + Bytes({0xc0, 14, 1, 'a', 0, 0, 1, 0, 1})},
      {"reserved label kind", header + Bytes({0x40, 0, 1, 0, 1})},
      {"more questions than data", Bytes({0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"record data longer than the message",
       Bytes({0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 200, 1, 2})},
      {"CNAME whose name runs past its data",
       Bytes({0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'x', 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.wire)) << c.what;
  // A name longer than 255 bytes.
  std::string long_name = header;
  // Five 63-byte labels take 5 × 64 = 320 bytes, over the 255 limit, even though each label is
  // legal on its own.
  for (int i = 0; i < 5; ++i) long_name += std::string(1, 63) + std::string(63, 'a');
  long_name += Bytes({0, 0, 1, 0, 1});
  EXPECT_FALSE(Parse(long_name));
}

TEST(DnsMessage, ServFailKeepsIdAndQuestion) {
  auto reply = Parse(ServFailFor(Build(MakeQuery(99, "x.example", kTypeA))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 99);
  EXPECT_TRUE(reply->response);
  EXPECT_EQ(reply->rcode, kServFail);
  ASSERT_EQ(reply->questions.size(), 1u);
  EXPECT_EQ(reply->questions[0].name, "x.example");
  // Garbage still gets an answer carrying whatever id it had.
  auto garbage = Parse(ServFailFor(Bytes({0x42, 0x17, 0xff})));
  // Three bytes cannot parse, so only the first two, 0x42 and 0x17, are kept as the id.
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->id, 0x4217);
  EXPECT_EQ(garbage->rcode, kServFail);
}

TEST(DnsMessage, NegativeAnswerTtlFromSoa) {
  Message reply = MakeReply(MakeQuery(1, "nope.example", kTypeA), kNxDomain);
  Record soa;
  soa.name = "example";
  soa.type = kTypeSoa;
  soa.ttl = 3600;
  // SOA data: mname "ns", rname "h", then serial, refresh, retry and expire as 16 zero bytes, and
  // a minimum of 45.
  soa.data = Bytes({2, 'n', 's', 0, 1, 'h', 0}) + std::string(16, '\0') + Bytes({0, 0, 0, 45});
  reply.authority.push_back(soa);
  auto parsed = Parse(Build(reply));
  ASSERT_TRUE(parsed);
  // min(3600, 45): the SOA minimum caps the record's own TTL.
  EXPECT_EQ(MinTtl(*parsed), 45u);
}

TEST(DnsMessage, ReverseNames) {
  EXPECT_EQ(ReverseNameAddress("4.0.18.198.in-addr.arpa."), asio::ip::make_address("198.18.0.4"));
  EXPECT_EQ(ReverseNameAddress(
                "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"),
            asio::ip::make_address("2001:db8::1"));
  // The cases are: not a reverse name, too few octets, a non-digit octet, an octet over 255, and
  // labels after "arpa".
  for (const char* other : {"example.com", "18.198.in-addr.arpa", "x.0.18.198.in-addr.arpa",
                            "300.0.18.198.in-addr.arpa", "1.2.3.4.in-addr.arpa.example"}) {
    EXPECT_FALSE(ReverseNameAddress(other)) << other;
  }
  Record ptr = PtrRecord("4.0.18.198.in-addr.arpa", "Host.Example", 1);
  Message reply = MakeReply(MakeQuery(3, "4.0.18.198.in-addr.arpa", kTypePtr), kNoError);
  reply.answers.push_back(ptr);
  auto parsed = Parse(Build(reply));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->answers[0].type, kTypePtr);
  // The target comes back lowered and in expanded wire form.
  EXPECT_EQ(parsed->answers[0].data, std::string("\x04"
                                                 "host"
                                                 "\x07"
                                                 "example"
                                                 "\x00",
                                                 14));
}

}  // namespace
}  // namespace core::dns
