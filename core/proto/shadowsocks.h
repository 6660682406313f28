// Shadowsocks AEAD framing as pure functions over bytes: key derivation,
// per-session subkeys, the TCP chunk stream and the UDP packet form.
//
// TCP: [salt][len+tag][payload+tag]..., where len is a big-endian u16 of at
// most 0x3FFF and each seal uses the next little-endian nonce. UDP: one
// [salt][payload+tag] per datagram with a fresh salt and a zero nonce.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/proto/socks.h"

namespace core::proto::ss {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPayload = 0x3FFF;

struct CipherInfo {
  const char* name;
  std::size_t key_size;
  std::size_t salt_size;
  const EVP_CIPHER* (*evp)();
};

// The AEAD cipher of that name, or nullptr when unknown or not offered by
// this OpenSSL (xchacha20-ietf-poly1305 is not).
const CipherInfo* FindCipher(std::string_view name);

// The master key from a password: MD5 chained as in OpenSSL's EVP_BytesToKey
// with no salt and one round.
std::string KeyFromPassword(std::string_view password, std::size_t key_size);

// HKDF-SHA1(key, salt, info "ss-subkey"), as long as the key.
std::string Subkey(std::string_view key, std::string_view salt);

// One AEAD key with its nonce counter (12 bytes, little-endian, starting at 0).
class Aead {
 public:
  Aead(const CipherInfo& info, std::string_view subkey, bool encrypt);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Appends the ciphertext of `plain` and its tag to out; advances the nonce.
  void Seal(std::string_view plain, std::string& out);
  // Decrypts sealed (ciphertext + tag) into out (sealed.size() - kTagSize
  // bytes); false when the tag does not match. Advances the nonce on success.
  bool Open(std::string_view sealed, char* out);

 private:
  void NextNonce();
  EVP_CIPHER_CTX* ctx_;
  unsigned char nonce_[12] = {};
};

// Client-to-server (or server-to-client) byte stream encryption.
class Encoder {
 public:
  Encoder(const CipherInfo& info, std::string_view key, std::string salt);
  // Appends the framing of `plain` (split into chunks of at most kMaxPayload)
  // to out; the first call writes the salt first.
  void Encode(std::string_view plain, std::string& out);
  const std::string& salt() const { return salt_; }

 private:
  std::string salt_;
  bool salt_sent_ = false;
  Aead aead_;
};

class Decoder {
 public:
  Decoder(const CipherInfo& info, std::string key);
  // Takes the next bytes of the stream and appends the plaintext they
  // complete to out. kBad when a tag fails or a length is out of range; the
  // decoder stays bad. kNeedMore otherwise (a partial chunk is kept).
  ParseStatus Decode(std::string_view in, std::string& out);
  // The peer's salt, once received.
  const std::string& salt() const { return salt_; }

 private:
  const CipherInfo& info_;
  std::string key_, salt_, pending_;
  std::unique_ptr<Aead> aead_;
  std::size_t payload_len_ = 0;  // non-zero while the payload of a chunk is awaited
  bool bad_ = false;
};

// One UDP packet: salt + sealed(address + payload). The caller prefixes the
// SOCKS address to the payload itself.
std::string SealPacket(const CipherInfo& info, std::string_view key, std::string_view salt,
                       std::string_view plain);
// Opens a packet; false when it is too short or the tag fails.
bool OpenPacket(const CipherInfo& info, std::string_view key, std::string_view packet,
                std::string& plain);

// Random bytes from OpenSSL's generator.
std::string RandomBytes(std::size_t n);

}  // namespace core::proto::ss
