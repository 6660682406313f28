// XChaCha20-Poly1305 over OpenSSL's ChaCha20-Poly1305: HChaCha20 turns the
// key and the first 16 bytes of a 24-byte nonce into a subkey; the last 8
// nonce bytes, after four zero bytes, are the 12-byte IETF nonce.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace core::proto {

inline constexpr std::size_t kXChaChaNonceSize = 24;

// HChaCha20 of a 32-byte key and a 16-byte input.
std::array<unsigned char, 32> HChaCha20(const unsigned char* key, const unsigned char* nonce16);

// Sets the key and nonce of ctx, which runs EVP_chacha20_poly1305 in the
// direction it was initialised with, for one XChaCha20-Poly1305 message.
bool XChaChaInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce24);

}  // namespace core::proto
