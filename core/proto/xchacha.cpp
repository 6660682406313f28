#include "core/proto/xchacha.h"

#include <openssl/crypto.h>

namespace core::proto {
namespace {

uint32_t Load32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void QuarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b], s[d] = Rotl(s[d] ^ s[a], 16);
  s[c] += s[d], s[b] = Rotl(s[b] ^ s[c], 12);
  s[a] += s[b], s[d] = Rotl(s[d] ^ s[a], 8);
  s[c] += s[d], s[b] = Rotl(s[b] ^ s[c], 7);
}

}  // namespace

std::array<unsigned char, 32> HChaCha20(const unsigned char* key, const unsigned char* nonce16) {
  // "expand 32-byte k", the key, then the 16 input bytes where ChaCha20 has
  // its counter and nonce.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = Load32(nonce16 + 4 * i);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(s, 0, 4, 8, 12);
    QuarterRound(s, 1, 5, 9, 13);
    QuarterRound(s, 2, 6, 10, 14);
    QuarterRound(s, 3, 7, 11, 15);
    QuarterRound(s, 0, 5, 10, 15);
    QuarterRound(s, 1, 6, 11, 12);
    QuarterRound(s, 2, 7, 8, 13);
    QuarterRound(s, 3, 4, 9, 14);
  }
  // Unlike the ChaCha20 block function, the input is not added back: the
  // first and last rows are the output.
  std::array<unsigned char, 32> out;
  const int rows[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(s[rows[i]] >> (8 * b));
  }
  OPENSSL_cleanse(s, sizeof s);
  return out;
}

bool XChaChaInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce24) {
  std::array<unsigned char, 32> subkey = HChaCha20(key, nonce24);
  unsigned char iv[12] = {0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) iv[4 + i] = nonce24[16 + i];
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), iv, -1) > 0;
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return ok;
}

}  // namespace core::proto
