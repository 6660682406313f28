// Known-answer tests for the primitives written here: BLAKE3 (the official
// test vectors) and HChaCha20 / XChaCha20-Poly1305 (the XChaCha draft).
#include <gtest/gtest.h>

#include "core/proto/blake3.h"
#include "core/proto/test_hex.h"
#include "core/proto/xchacha.h"

namespace core::proto {
namespace {

// Byte i is from + i % modulo, narrowed to char. For example, Range(5, 0, 3) gives 0, 1, 2, 0, 1.
std::string Range(std::size_t n, int from, int modulo) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + static_cast<int>(i) % modulo);
  return s;
}

// Input bytes 0, 1, ..., 250, 0, 1, ...; outputs are 131 bytes of extended
// output. The lengths cover one block, a chunk boundary and a deep tree.
TEST(Blake3, DeriveKeyMatchesOfficialVectors) {
  const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  // An input length and the expected 131-byte output in hex.
  struct Case {
    std::size_t len;
    const char* derive_key;
  };
  // Lengths 0 and 1 stay within one block, and 1023, 1024 and 1025 straddle the chunk size. The
  // larger lengths build trees several levels deep.
  const Case cases[] = {
      {0,
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13b"
       "d"
       "dd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e4102"
       "1"
       "fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0"},
      {1,
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f5353"
       "6"
       "1caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef8faf897c84e6114a59d2173"
       "c"
       "3f417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0c76551"},
      {1023,
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9e4d955409df"
       "e"
       "4ad3aa487871bcd454ed12abfe2c2b1eb7757588cf6cb18d2eccad49e018c0d0fec323bec82bf1644c6325717d1"
       "3"
       "ea712e6840d3e6e730d35553f59eff5377a9c350bcc1556694b924b858f329c44ee64b884ef00d"},
      {1024,
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8ecc"
       "d"
       "ef4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d56853265a34330b4766f8e75edd"
       "1"
       "f4a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec67e80a227251808d8ce5bad"},
      {1025,
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2"
       "1"
       "23bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa13da971"
       "9"
       "4491d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751e7f3ad"},
      {3073,
       "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d86481c2cae7"
       "5"
       "c2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c69e1f48505a4305ec1778450ee48b8e69dc23a25"
       "9"
       "60fe33070ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe57b6ee98aa44b2a8e6b14a5"},
      {16384,
       "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e160dc0b1f09caa35f2f417b9ef30"
       "9"
       "dfe5ebd67f4c9507995a531374d099cf8ae317542e885ec6f589378864d3ea98716b3bbb65ef4ab5e0ab5bb298a"
       "5"
       "01f19a41ec19af84a5e6b428ecd813b1a47ed91c9657c3fba11c406bc316768b58f6802c9e9b57"},
      {102400,
       "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48df2879f4a0a3"
       "e"
       "d40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0ba585e40ec29bf7732f0b7e286ff8acddc4cb1e"
       "2"
       "3b87ff5d824a986458dcc6a04ac83969b80637562953df51ed1a7e90a7926924d2763778be8560"},
  };
  for (const auto& c : cases) {
    std::string input = Range(c.len, 0, 251);
    // Compares the full extended output.
    EXPECT_EQ(Hex(blake3::DeriveKey(kContext, input, 131)), c.derive_key) << c.len;
    // The default length is a prefix of the extended output.
    EXPECT_EQ(Hex(blake3::DeriveKey(kContext, input)), std::string(c.derive_key, 64)) << c.len;
  }
  // Checks the plain hash of empty input, and of 1025 bytes, the smallest input that needs a
  // parent node.
  EXPECT_EQ(Hex(blake3::Hash("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Hex(blake3::Hash(Range(1025, 0, 251))),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
}

// HChaCha20 maps a 32-byte key and a 16-byte nonce to a 32-byte subkey. The key bytes here run
// from 0 to 31.
TEST(XChaCha, HChaCha20MatchesDraftVector) {
  std::string key = Range(32, 0, 256);
  std::string nonce = Unhex("000000090000004a0000000031415927");
  auto out = HChaCha20(reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
  EXPECT_EQ(Hex({reinterpret_cast<const char*>(out.data()), out.size()}),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// The AEAD_XChaCha20_Poly1305 example of the draft, sealed and opened.
TEST(XChaCha, AeadMatchesDraftVectorAndRejectsATamperedTag) {
  // Key bytes run from 0x80, and the 24 nonce bytes from 0x40.
  std::string key = Range(32, 0x80, 256), nonce = Range(24, 0x40, 256);
  std::string aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string want_cipher =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e"
      "39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565"
      "d3"
      "fff921f9664c97637da9768812f615c68b13b52e";
  const std::string want_tag = "c0875924c1c7987947deafd8780acf49";
  // Seals or opens in with OpenSSL's ChaCha20-Poly1305 context keyed through XChaChaInit. It
  // returns false if init or finalization fails, and when sealing it appends the tag to out.
  auto run = [&](bool encrypt, std::string in, std::string tag, std::string& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Key and nonce are left null here and set by XChaChaInit.
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt);
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    bool ok = XChaChaInit(ctx, u(key), u(nonce));
    int len = 0;
    // A null output buffer passes aad as additional data only.
    EVP_CipherUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size()));
    out.assign(in.size(), '\0');
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u(in),
                     static_cast<int>(in.size()));
    // The expected tag must be set before finalizing, since the check happens there.
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    // When opening, a wrong tag makes EVP_CipherFinal_ex fail, so ok turns false.
    ok = ok && EVP_CipherFinal_ex(ctx, nullptr, &len) > 0;
    if (encrypt) {
      tag.assign(16, '\0');
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
      out += tag;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  };
  std::string sealed;
  // The sealed text is the ciphertext followed by the 16-byte tag.
  ASSERT_TRUE(run(true, plain, "", sealed));
  EXPECT_EQ(Hex(sealed), want_cipher + want_tag);
  std::string opened;
  EXPECT_TRUE(run(false, Unhex(want_cipher), Unhex(want_tag), opened));
  EXPECT_EQ(opened, plain);
  std::string bad_tag = Unhex(want_tag);
  // Flipping one tag bit must make opening fail.
  bad_tag[0] ^= 1;
  EXPECT_FALSE(run(false, Unhex(want_cipher), bad_tag, opened));
}

}  // namespace
}  // namespace core::proto
