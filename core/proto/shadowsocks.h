// Shadowsocks framing as pure functions over bytes: key derivation,
// per-session subkeys, the TCP chunk stream and the UDP packet form of the
// AEAD ciphers and of the 2022 editions (whose headers and UDP sessions live
// in shadowsocks2022.h).
//
// TCP: [salt][len+tag][payload+tag]..., where len is a big-endian u16 of at
// most MaxPayload() and each seal uses the next little-endian nonce. AEAD UDP:
// one [salt][payload+tag] per datagram with a fresh salt and a zero nonce.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto/socks.h"

namespace core::proto::ss {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPayload = 0x3FFF;      // AEAD ciphers
inline constexpr std::size_t kMaxPayload2022 = 0xFFFF;  // 2022 editions

struct CipherInfo {
  enum Kind { kAead, kXChaCha, k2022 };
  const char* name;
  std::size_t key_size;
  std::size_t salt_size;
  const EVP_CIPHER* (*evp)();
  Kind kind;

  bool is_2022() const { return kind == k2022; }
  std::size_t nonce_size() const { return kind == kXChaCha ? 24 : 12; }
  std::size_t max_payload() const { return is_2022() ? kMaxPayload2022 : kMaxPayload; }
};

// The cipher of that name, or nullptr when unknown.
const CipherInfo* FindCipher(std::string_view name);

// The master key from a password (AEAD ciphers): MD5 chained as in OpenSSL's
// EVP_BytesToKey with no salt and one round.
std::string KeyFromPassword(std::string_view password, std::size_t key_size);

// HKDF-SHA1(key, salt, info "ss-subkey"), as long as the key.
std::string Subkey(std::string_view key, std::string_view salt);

// The session subkey of a stream or packet: HKDF-SHA1 for the AEAD ciphers,
// BLAKE3 derive_key("shadowsocks 2022 session subkey", key + salt) for 2022.
std::string SessionSubkey(const CipherInfo& info, std::string_view key, std::string_view salt);

// One AEAD key with its nonce counter (little-endian, starting at 0).
class Aead {
 public:
  Aead(const CipherInfo& info, std::string_view subkey, bool encrypt);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes the ciphertext of plain[0, n) and its tag to out (n + kTagSize
  // bytes; out may equal plain); advances the nonce.
  void Seal(const char* plain, std::size_t n, char* out);
  // Decrypts sealed (ciphertext + tag) into out (sealed.size() - kTagSize
  // bytes; out may equal sealed.data()); false when the tag does not match.
  // Advances the nonce on success.
  bool Open(std::string_view sealed, char* out);
  // Seals or opens with this nonce instead of the counter (2022 UDP).
  void SealWithNonce(const unsigned char* nonce, const char* plain, std::size_t n, char* out);
  bool OpenWithNonce(const unsigned char* nonce, std::string_view sealed, char* out);

 private:
  bool SetNonce(const unsigned char* nonce);
  void NextNonce();
  EVP_CIPHER_CTX* ctx_;
  bool xchacha_;
  std::string key_;  // kept only for XChaCha, which re-keys per nonce
  std::size_t nonce_size_;
  unsigned char nonce_[24] = {};
};

// One direction of a stream, sending: salt, then chunks.
class Encoder {
 public:
  Encoder(const CipherInfo& info, std::string_view key, std::string salt);
  // The most bytes Encode can write for n plaintext bytes (salt included).
  std::size_t MaxEncodedSize(std::size_t n) const;
  // Writes the framing of plain (split into chunks of at most max_payload)
  // to out, which has MaxEncodedSize(plain.size()) bytes; the first call
  // writes the salt first. Returns the bytes written.
  std::size_t Encode(std::string_view plain, char* out);
  // Appends the framing of plain to out.
  void Encode(std::string_view plain, std::string& out);
  // 2022 request streams: salt, the fixed header (type 0, timestamp, length)
  // and the variable header (address, padding length, padding of
  // `padding_len` bytes, initial payload), appended to out. Call once,
  // before Encode.
  void EncodeRequestHeader(std::string_view address, std::size_t padding_len,
                           std::string_view initial_payload, int64_t now, std::string& out);
  const std::string& salt() const { return salt_; }

 private:
  void SealChunk(const char* plain, std::size_t n, char*& out);
  std::string salt_;
  std::size_t max_payload_;
  bool salt_sent_ = false;
  Aead aead_;
};

// One direction of a stream, receiving. The caller reads socket bytes into
// Space(), Commit()s them, then Take()s the plaintext of complete chunks;
// partial chunks wait in the buffer, decrypted in place.
class StreamReader {
 public:
  // For a 2022 response stream, request_salt is the salt of our request: the
  // response header must name it, with type 1 and a time stamp within 30 s
  // of clock() (Unix seconds).
  StreamReader(const CipherInfo& info, std::string key, std::string request_salt = {},
               std::function<int64_t()> clock = {});

  // Room for the next socket read (never empty).
  char* space();
  std::size_t space_size() const;
  void Commit(std::size_t n);

  // Copies up to cap bytes of authenticated plaintext to out and sets n.
  // kOk when n > 0; kNeedMore when no chunk is complete yet; kBad when a tag
  // fails, a length or header is out of range, and from then on (error()
  // says why). Nothing of a chunk is returned before its tag is checked.
  ParseStatus Take(char* out, std::size_t cap, std::size_t& n);

  // The peer's salt, once received.
  const std::string& salt() const { return salt_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kSalt, kHeader, kLength, kPayload, kBad };
  ParseStatus Fail(std::string why);
  ParseStatus Advance();         // decodes one unit when buffered; kOk, kNeedMore or kBad
  std::size_t UnitSize() const;  // bytes of the unit being assembled
  bool CheckResponseHeader(const char* header);

  const CipherInfo& info_;
  std::string key_, request_salt_, salt_, error_;
  std::function<int64_t()> clock_;
  std::unique_ptr<Aead> aead_;
  State state_ = State::kSalt;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;            // undecoded bytes
  std::size_t plain_at_ = 0, plain_left_ = 0;  // decrypted payload not yet taken
  std::size_t payload_len_ = 0;
};

// A StreamReader fed from strings: appends the plaintext the new bytes
// complete to out. kBad once data fails authentication, kNeedMore otherwise.
class Decoder {
 public:
  Decoder(const CipherInfo& info, std::string key) : reader_(info, std::move(key)) {}
  ParseStatus Decode(std::string_view in, std::string& out);
  const std::string& salt() const { return reader_.salt(); }

 private:
  StreamReader reader_;
};

// One AEAD UDP packet: salt + sealed(address + payload). The caller prefixes
// the SOCKS address to the payload itself.
std::string SealPacket(const CipherInfo& info, std::string_view key, std::string_view salt,
                       std::string_view plain);
// Opens a packet; false when it is too short or the tag fails.
bool OpenPacket(const CipherInfo& info, std::string_view key, std::string_view packet,
                std::string& plain);

// Random bytes from OpenSSL's generator.
std::string RandomBytes(std::size_t n);

// Big-endian helpers shared by the 2022 headers.
void PutU16(std::string& out, uint16_t v);
void PutU64(std::string& out, uint64_t v);
uint16_t GetU16(const char* p);
uint64_t GetU64(const char* p);

}  // namespace core::proto::ss
