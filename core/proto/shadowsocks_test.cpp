/*
 * Checks the Shadowsocks codec against fixed known-answer vectors and by round trips. Key
 * derivation, cipher lookup, the stream Encoder and Decoder, and the one-shot packet seal and open
 * are each covered. Fixed salts from Counting keep encoder output reproducible, while RandomBytes
 * salts test that Decoder recovers whatever salt the wire carries. Decoder tests feed the wire in
 * pieces of several sizes and also damage it, to show that only authenticated plaintext is
 * appended to the output.
 */
#include "core/proto/shadowsocks.h"

#include <gtest/gtest.h>

#include "core/proto/test_hex.h"

namespace core::proto::ss {
namespace {

// Returns n bytes valued 0, 1, 2, … in order; past 256 bytes the values wrap because each index is
// narrowed to a char. Encoded output starts with the salt as given, which is why the expected hex
// below begins 00 01 02 ….
std::string Counting(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Vectors computed with Python's hashlib/hmac and the cryptography package
// (XChaCha: HChaCha20 written out in Python over its ChaCha20-Poly1305).
TEST(ShadowsocksKeys, PasswordKeyAndSubkeyMatchIndependentVectors) {
  // The 16-byte key is exactly the first half of the 32-byte key, as the two expected strings
  // show.
  EXPECT_EQ(Hex(KeyFromPassword("foobar", 16)), "384b0bd16b867fa3ba51696d735b80b8");
  std::string key = KeyFromPassword("foobar", 32);
  EXPECT_EQ(Hex(key), "384b0bd16b867fa3ba51696d735b80b8568378529614d22ddb49237d2f60bfdf");
  EXPECT_EQ(Hex(Subkey(key, Counting(32))),
            "c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c");
}

// The five AEAD names shared by the lookup and round-trip tests; the 2022 names are checked
// separately and kept out of the round trip.
const char* const kAeadCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                    "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};

TEST(ShadowsocksCiphers, KnownNamesOnly) {
  for (const char* name : kAeadCiphers) ASSERT_NE(FindCipher(name), nullptr) << name;
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    ASSERT_NE(FindCipher(name), nullptr) << name;
    EXPECT_TRUE(FindCipher(name)->is_2022());
  }
  // Names absent from the cipher table give nullptr, including a 2022 name whose aes variants are
  // accepted above.
  EXPECT_EQ(FindCipher("aes-256-cfb"), nullptr);
  EXPECT_EQ(FindCipher("rc4-md5"), nullptr);
  EXPECT_EQ(FindCipher("2022-blake3-chacha20-poly1305"), nullptr);
}

// Nonces 0 and 1 of a 24-byte counter: each chunk is its own XChaCha message.
TEST(ShadowsocksStream, XChaChaEncoderMatchesIndependentVector) {
  const auto& info = *FindCipher("xchacha20-ietf-poly1305");
  Encoder enc(info, KeyFromPassword("foobar", 32), Counting(32));
  std::string out;
  enc.Encode("hello", out);
  // 71 bytes in all: the 32 salt bytes and then 39 more, which fits a 2-byte length and a 5-byte
  // payload each followed by a 16-byte tag.
  EXPECT_EQ(Hex(out),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2c1b9a6b8810b5777eee9d"
            "2ee89196513afdfa083de64063ba90ed5135fc6627b7741f184760a5");
}

// Two writes give salt, then (len, payload) pairs sealed with nonces 0..3.
TEST(ShadowsocksStream, EncoderMatchesVectorWithNonceCounters) {
  const auto& info = *FindCipher("chacha20-ietf-poly1305");
  Encoder enc(info, KeyFromPassword("foobar", 32), Counting(32));
  std::string out;
  enc.Encode("hello", out);
  enc.Encode("world!", out);
  // 111 bytes: 32 of salt, 39 for "hello" and 40 for "world!", one chunk per Encode call.
  EXPECT_EQ(Hex(out),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5d928c1cfb3122f507f35f"
            "22a7e52bf8f7bfc7e7dd301fb288ad174e3e1e3ac4c53ea7748f656ef820389db0a2ad873296b63a91ea30"
            "167f324fd94f4dd59070c977f170a7e59034e03e0f0387a077");
}

TEST(ShadowsocksStream, RoundTripSplitsChunksAndAcceptsAnyFeedSize) {
  for (const char* name : kAeadCiphers) {
    const auto& info = *FindCipher(name);
    std::string key = KeyFromPassword("pw", info.key_size);
    // 3 * kMaxPayload + 7 bytes forces three full chunks and a 7-byte last chunk, so chunk
    // splitting is exercised.
    std::string plain = Counting(3 * kMaxPayload + 7);
    Encoder enc(info, key, RandomBytes(info.salt_size));
    std::string wire;
    enc.Encode(plain, wire);
    // salt + 4 chunks (three full, one of 7 bytes), each with two tags.
    EXPECT_EQ(wire.size(), info.salt_size + plain.size() + 4 * (2 + 2 * kTagSize)) << name;
    // Steps of 1 byte, 17 bytes (cutting across chunk boundaries at odd places) and the whole wire
    // at once must all decode to the same plaintext.
    for (std::size_t step : {std::size_t{1}, std::size_t{17}, wire.size()}) {
      Decoder dec(info, key);
      std::string got;
      for (std::size_t i = 0; i < wire.size(); i += step) {
        // The stream has no end marker, so even the final feed reports kNeedMore; plaintext is
        // appended to got as each chunk verifies.
        ASSERT_EQ(dec.Decode(std::string_view(wire).substr(i, step), got), ParseStatus::kNeedMore);
      }
      EXPECT_EQ(got, plain) << name << " step " << step;
      // The decoder takes its salt from the first salt_size bytes of the wire.
      EXPECT_EQ(dec.salt(), enc.salt());
    }
  }
}

TEST(ShadowsocksStream, TamperedOrForeignDataIsRejectedAndNothingCorruptPassedOn) {
  const auto& info = *FindCipher("aes-256-gcm");
  std::string key = KeyFromPassword("pw", 32);
  Encoder enc(info, key, RandomBytes(32));
  std::string wire;
  enc.Encode("first", wire);
  // Offset where the second chunk starts, used to aim the tampering below.
  std::size_t first_chunk = wire.size();
  enc.Encode("second", wire);
  struct Case {
    const char* what;
    std::string wire;
    std::string key;
    std::string delivered;
  };
  std::string flip_len = wire, flip_payload = wire, swapped = wire;
  // Byte 33 is the second byte of the first chunk's sealed length, just past the 32-byte salt, so
  // nothing verifies and nothing is delivered.
  flip_len[32 + 1] ^= 1;
  // Skips the second chunk's 2-byte length and its tag to reach its payload, so "first" is
  // delivered before the second chunk fails.
  flip_payload[first_chunk + 2 + kTagSize + 1] ^= 1;
  // Chunks out of order fail: each nonce is bound to its place.
  swapped = wire.substr(0, 32) + wire.substr(first_chunk) + wire.substr(32, first_chunk - 32);
  const Case cases[] = {
      {"wrong password", wire, KeyFromPassword("other", 32), ""},
      {"flipped length", flip_len, key, ""},
      {"flipped second payload", flip_payload, key, "first"},
      {"reordered chunks", swapped, key, ""},
  };
  for (const auto& c : cases) {
    Decoder dec(info, c.key);
    std::string got;
    EXPECT_EQ(dec.Decode(c.wire, got), ParseStatus::kBad) << c.what;
    EXPECT_EQ(got, c.delivered) << c.what;
    EXPECT_EQ(dec.Decode("more", got), ParseStatus::kBad) << c.what;  // stays bad
  }
}

// The expected packet is 42 bytes: the 16 salt bytes from Counting(16), 10 bytes of ciphertext for
// the 7 unhexed bytes plus "abc", and 16 bytes left for the tag.
TEST(ShadowsocksPacket, SealMatchesVectorAndOpenChecksTag) {
  const auto& info = *FindCipher("aes-128-gcm");
  std::string key = KeyFromPassword("foobar", 16);
  std::string plain = Unhex(
                          "017f00000100"
                          "35") +
                      "abc";
  std::string packet = SealPacket(info, key, Counting(16), plain);
  EXPECT_EQ(Hex(packet),
            "000102030405060708090a0b0c0d0e0ff9316b0619877752e4df6680e423045bb15b4447581fa1d2bbfd");
  std::string got;
  ASSERT_TRUE(OpenPacket(info, key, packet, got));
  EXPECT_EQ(got, plain);
  // The last byte sits in the tag, so a single flipped bit must make OpenPacket fail.
  packet.back() ^= 1;
  EXPECT_FALSE(OpenPacket(info, key, packet, got));
  // 20 bytes is too short to hold the 16-byte salt plus the tag; OpenPacket reports this as
  // failure.
  EXPECT_FALSE(OpenPacket(info, key, packet.substr(0, 20), got));
}

}  // namespace
}  // namespace core::proto::ss
