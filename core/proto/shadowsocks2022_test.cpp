// The 2022 editions: keys, request headers, response checks and UDP
// sessions, checked against messages built here from the primitives.
#include "core/proto/shadowsocks2022.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/proto/blake3.h"

namespace core::proto::ss {
namespace {

// A fixed clock: passed as now and returned by the readers' clocks, so every stamp is measured
// against it.
constexpr int64_t kNow = 1700000000;

// Bytes from, from+1, and so on, wrapping modulo 256 through the char cast; gives keys, salts and
// payloads whose expected values can be rebuilt.
std::string Counting(std::size_t n, int from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + i);
  return s;
}

// Recomputes the 2022 session subkey directly with BLAKE3, as long as the PSK, so the code under
// test is checked against an independent derivation.
std::string Subkey2022(std::string_view psk, std::string_view salt) {
  return blake3::DeriveKey("shadowsocks 2022 session subkey", std::string(psk) + std::string(salt),
                           psk.size());
}

// Each call takes the next counter nonce, so calls must follow the order of the chunks on the
// wire.
std::string SealOne(Aead& aead, std::string_view plain) {
  std::string out(plain.size() + kTagSize, '\0');
  aead.Seal(plain.data(), plain.size(), out.data());
  return out;
}

// Returns the marker text on a tag failure so EXPECT_EQ prints a readable mismatch; sealed must
// hold at least kTagSize bytes.
std::string OpenOne(Aead& aead, std::string_view sealed) {
  std::string out(sealed.size() - kTagSize, '\0');
  if (!aead.Open(sealed, out.data())) return "<bad tag>";
  return out;
}

// As asserted below, every accepted text decodes to Counting(key_size). The rejected cases are a
// wrong size, an invalid character, non-base64 text and empty input.
TEST(Shadowsocks2022Keys, PskMustBeBase64OfTheExactKeyLength) {
  struct Case {
    std::string text;
    std::size_t key_size;
    bool ok;
  };
  const Case cases[] = {
      {"AAECAwQFBgcICQoLDA0ODw==", 16, true},
      {"AAECAwQFBgcICQoLDA0ODw", 16, true},  // padding may be left off
      {"AAECAwQFBgcICQoLDA0ODw==", 32, false},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 32, true},
      {"AAECAwQFBgcICQoLDA0OD!==", 16, false},
      {"a password", 16, false},
      {"", 16, false},
  };
  for (const auto& c : cases) {
    auto psk = ParsePsk(c.text, c.key_size);
    EXPECT_EQ(psk.has_value(), c.ok) << c.text;
    if (psk) EXPECT_EQ(*psk, Counting(c.key_size)) << c.text;
  }
}

TEST(Shadowsocks2022Stream, RequestCarriesTimestampAddressPaddingThenChunks) {
  const auto& info = *FindCipher("2022-blake3-aes-256-gcm");
  std::string psk = Counting(32), salt = Counting(32, 100);
  Encoder enc(info, psk, salt);
  std::string wire;
  std::string address(
      "\x03\x0b"
      "example.com\x01\xbb",
      15);
  // Five bytes of padding and no initial payload, so the variable header is the address, a 2-byte
  // length 5 and five padding bytes.
  enc.EncodeRequestHeader(address, 5, "", kNow, wire);
  std::string big = Counting(40000);
  enc.Encode(big, wire);

  ASSERT_EQ(wire.substr(0, 32), salt);
  Aead open(info, Subkey2022(psk, salt), false);
  // The 32-byte salt comes first, then the 11-byte fixed header sealed: type 1, time stamp 8,
  // variable header length 2.
  std::string fixed = OpenOne(open, wire.substr(32, 11 + kTagSize));
  ASSERT_EQ(fixed.size(), 11u);
  EXPECT_EQ(fixed[0], 0);  // a client stream
  EXPECT_EQ(GetU64(fixed.data() + 1), static_cast<uint64_t>(kNow));
  std::size_t var_len = GetU16(fixed.data() + 9);
  EXPECT_EQ(var_len, address.size() + 2 + 5);
  std::size_t at = 32 + 11 + kTagSize;
  std::string variable = OpenOne(open, wire.substr(at, var_len + kTagSize));
  // The padding length is big-endian 5, followed by five zero bytes.
  EXPECT_EQ(variable, address + std::string("\x00\x05\0\0\0\0\0", 7));
  at += var_len + kTagSize;
  // 40000 bytes fit one chunk: the 2022 limit is 0xFFFF, not 0x3FFF.
  std::string len = OpenOne(open, wire.substr(at, 2 + kTagSize));
  EXPECT_EQ(GetU16(len.data()), 40000);
  at += 2 + kTagSize;
  EXPECT_EQ(OpenOne(open, wire.substr(at, 40000 + kTagSize)), big);
  // Nothing follows, so the 40000 bytes went out as a single chunk.
  EXPECT_EQ(at + 40000 + kTagSize, wire.size());
}

// A server's response stream: salt, header (type, time, request salt,
// length), first payload, then one more length + payload pair.
std::string Response(const CipherInfo& info, std::string_view psk, std::string_view request_salt,
                     char type, int64_t stamp, std::string_view first, std::string_view second) {
  // The server's own random salt keys the response subkey; the request salt travels inside the
  // header.
  std::string salt = RandomBytes(info.salt_size);
  Aead seal(info, Subkey2022(psk, salt), true);
  std::string header(1, type);
  PutU64(header, static_cast<uint64_t>(stamp));
  header.append(request_salt);
  // The first payload's length sits in the header, so no separate length chunk precedes it; the
  // second payload gets one.
  PutU16(header, static_cast<uint16_t>(first.size()));
  std::string len;
  PutU16(len, static_cast<uint16_t>(second.size()));
  // One statement per seal: each takes the next nonce.
  std::string wire = salt + SealOne(seal, header);
  wire += SealOne(seal, first);
  wire += SealOne(seal, len);
  wire += SealOne(seal, second);
  return wire;
}

// Copies at most space_size() bytes per round, then drains Take in 1000-byte pieces. It stops on
// kBad or once all of wire is committed, leaving the final status in last.
std::string ReadAll(StreamReader& reader, std::string_view wire, ParseStatus& last) {
  std::string got;
  char tmp[1000];
  std::size_t n = 0;
  while (true) {
    char* space = reader.space();
    std::size_t k = std::min(wire.size(), reader.space_size());
    std::memcpy(space, wire.data(), k);
    reader.Commit(k);
    wire.remove_prefix(k);
    while ((last = reader.Take(tmp, sizeof tmp, n)) == ParseStatus::kOk) got.append(tmp, n);
    if (last == ParseStatus::kBad || wire.empty()) return got;
  }
}

TEST(Shadowsocks2022Stream, ResponseHeaderIsCheckedBeforeAnyPayloadIsPassedOn) {
  const auto& info = *FindCipher("2022-blake3-aes-128-gcm");
  std::string psk = Counting(16), request_salt = Counting(16, 50);
  // 65000 bytes is larger than kMaxPayload (0x3FFF) but fits the 2022 limit, and it spans many
  // 1000-byte Takes.
  std::string first = Counting(70000 - 5000), second = "tail";
  struct Case {
    const char* what;
    std::string wire;
    std::string key;
    const char* error;  // nullptr: accepted
  };
  std::string good = Response(info, psk, request_salt, 1, kNow - 29, first, second);
  std::string tampered = good;
  // Byte 20 lies past the 16-byte salt, inside the sealed header, so the header tag fails.
  tampered[20] ^= 1;
  const Case cases[] = {
      {"good", good, psk, nullptr},
      {"type of a request", Response(info, psk, request_salt, 0, kNow, first, second), psk,
       "wrong type"},
      {"stale", Response(info, psk, request_salt, 1, kNow - 31, first, second), psk, "31 s off"},
      {"from the future", Response(info, psk, request_salt, 1, kNow + 31, first, second), psk,
       "-31 s off"},
      {"another request", Response(info, psk, Counting(16, 51), 1, kNow, first, second), psk,
       "another request"},
      {"tampered header", tampered, psk, "failed authentication"},
      {"wrong key", good, Counting(16, 1), "failed authentication"},
  };
  for (const auto& c : cases) {
    // A new reader per case, since kBad persists once reached.
    StreamReader reader(info, c.key, request_salt, [] { return kNow; });
    ParseStatus last;
    std::string got = ReadAll(reader, c.wire, last);
    if (!c.error) {
      // After a good stream, the last status is kNeedMore because no bytes remain.
      EXPECT_EQ(last, ParseStatus::kNeedMore) << reader.error();
      EXPECT_TRUE(got == first + second) << got.size();
      continue;
    }
    EXPECT_EQ(last, ParseStatus::kBad) << c.what;
    // Each rejected stream yields no bytes at all, including the 65000-byte payload sealed right
    // after the bad header.
    EXPECT_TRUE(got.empty()) << c.what;
    EXPECT_NE(reader.error().find(c.error), std::string::npos) << c.what << ": " << reader.error();
  }
}

TEST(Shadowsocks2022Replay, SaltPoolRefusesASaltSeenWithinAMinute) {
  SaltPool pool;
  EXPECT_TRUE(pool.Add("salt-a", kNow));
  EXPECT_TRUE(pool.Add("salt-b", kNow + 10));
  // At kNow+59, salt-a is 59 s old, which is not more than 60, so it is still held and refused.
  EXPECT_FALSE(pool.Add("salt-a", kNow + 59));
  EXPECT_TRUE(pool.Add("salt-a", kNow + 61));  // forgotten after 60 s
  // At kNow+61 only salt-a is evicted; salt-b, 51 s old, is still held.
  EXPECT_FALSE(pool.Add("salt-b", kNow + 61));
}

TEST(Shadowsocks2022Replay, WindowAcceptsEachPacketIdOnce) {
  ReplayWindow w;
  struct Step {
    uint64_t id;
    bool accepted;
  };
  // After 70, id 6 is 64 back and outside the window, 7 is 63 back. The jump to 200 clears
  // history, and 70 is then 130 back.
  const Step steps[] = {{5, true},  {5, false}, {3, true},   {3, false},  {70, true},
                        {6, false},  // fell out of the 64-packet window
                        {7, true},  {69, true}, {69, false}, {200, true}, {70, false}};
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.id), s.accepted) << s.id;
}

// The server side of one UDP exchange, written out from the primitives.
struct FakeUdpServer {
  const CipherInfo& info;
  std::string psk;

  // One AES-ECB block in either direction, with the key size chosen from the PSK length.
  std::string Crypt(std::string_view block, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, psk.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                      reinterpret_cast<const unsigned char*>(psk.data()), nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(16, '\0');
    int len = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(block.data()), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  // Opens a client packet: the separate header and the body.
  std::pair<std::string, std::string> OpenClient(std::string_view packet) {
    // The subkey comes from the client session id (header bytes 0 to 7) and the nonce from header
    // bytes 4 to 15.
    std::string header = Crypt(packet.substr(0, 16), false);
    Aead aead(info, Subkey2022(psk, header.substr(0, 8)), false);
    std::string body(packet.size() - 16 - kTagSize, '\0');
    if (!aead.OpenWithNonce(reinterpret_cast<const unsigned char*>(header.data() + 4),
                            packet.substr(16), body.data())) {
      return {header, "<bad tag>"};
    }
    return {header, body};
  }

  // Builds a server answer: type 1, stamp, client session id, padding length 3, three padding
  // bytes, then address and payload. It is sealed under the server session id's subkey.
  std::string Answer(uint64_t server_session, uint64_t packet_id, uint64_t client_session,
                     int64_t stamp, std::string_view address_and_payload) {
    std::string header;
    PutU64(header, server_session);
    PutU64(header, packet_id);
    std::string body(1, '\x01');
    PutU64(body, static_cast<uint64_t>(stamp));
    PutU64(body, client_session);
    PutU16(body, 3);
    body += "pad";
    body.append(address_and_payload);
    Aead aead(info, Subkey2022(psk, header.substr(0, 8)), true);
    std::string sealed(body.size() + kTagSize, '\0');
    aead.SealWithNonce(reinterpret_cast<const unsigned char*>(header.data() + 4), body.data(),
                       body.size(), sealed.data());
    return Crypt(header, true) + sealed;
  }
};

TEST(Shadowsocks2022Udp, ClientPacketsCarrySessionCounterTimeAndAddress) {
  const auto& info = *FindCipher("2022-blake3-aes-256-gcm");
  FakeUdpServer server{info, Counting(32)};
  UdpSession session(info, server.psk);
  std::string address("\x01\x7f\0\0\x01\x00\x35", 7);
  for (uint64_t i = 0; i < 2; ++i) {
    auto [header, body] = server.OpenClient(session.Seal(address, "query", kNow));
    EXPECT_EQ(GetU64(header.data()), session.session_id());
    EXPECT_EQ(GetU64(header.data() + 8), i);  // packet id counts from zero
    // Body: type 1 byte, time 8, padding length 2, then address and payload with no padding.
    ASSERT_EQ(body.size(), 1 + 8 + 2 + address.size() + 5);
    EXPECT_EQ(body[0], 0);
    EXPECT_EQ(GetU64(body.data() + 1), static_cast<uint64_t>(kNow));
    EXPECT_EQ(GetU16(body.data() + 9), 0);
    EXPECT_EQ(body.substr(11), address + "query");
  }
}

TEST(Shadowsocks2022Udp, ServerPacketsAreAuthenticatedBoundToTheSessionAndNotReplayed) {
  const auto& info = *FindCipher("2022-blake3-aes-128-gcm");
  FakeUdpServer server{info, Counting(16)};
  UdpSession session(info, server.psk);
  std::string data = std::string("\x01\x7f\0\0\x01\x00\x35", 7) + "answer";
  uint64_t me = session.session_id();
  std::string good = server.Answer(77, 0, me, kNow, data);
  std::string tampered = good;
  tampered.back() ^= 1;
  struct Case {
    const char* what;
    std::string packet;
    const char* error;  // nullptr: accepted
  };
  // Cases share one session and run in order. The replay needs the first accept. Session 78
  // demotes 77 to previous, so 77's packet 4 still opens. The 30-byte packet is under the 51-byte
  // minimum.
  const Case cases[] = {
      {"answer", good, nullptr},
      {"same packet again", good, "replayed"},
      {"next packet", server.Answer(77, 1, me, kNow, data), nullptr},
      {"another client's", server.Answer(77, 2, me + 1, kNow, data), "not an answer"},
      {"stale", server.Answer(77, 3, me, kNow - 31, data), "time stamp"},
      {"tampered", tampered, "authentication"},
      {"new server session", server.Answer(78, 0, me, kNow, data), nullptr},
      {"old session still open", server.Answer(77, 4, me, kNow, data), nullptr},
      {"short", good.substr(0, 30), "too short"},
  };
  for (const auto& c : cases) {
    std::string out, why;
    bool ok = session.Open(c.packet, kNow, out, why);
    EXPECT_EQ(ok, c.error == nullptr) << c.what << ": " << why;
    if (ok) {
      EXPECT_EQ(out, data) << c.what;
    } else if (c.error) {
      EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
    }
  }
}

}  // namespace
}  // namespace core::proto::ss
