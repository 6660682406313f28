/*
 * Implements the Shadowsocks AEAD stream and packet formats on OpenSSL. A cipher is found by name
 * in a static table, and each salt turns the master key into a session subkey: HKDF-SHA1 for the
 * classic ciphers, BLAKE3 key derivation for the 2022 ones. Aead wraps one OpenSSL context with a
 * counter nonce that advances after every seal and every successful open. Encoder writes the salt
 * once, then sealed length and payload chunks. StreamReader buffers ciphertext, opens each unit in
 * place and hands out plaintext, with Decoder pushing bytes through it; SealPacket and OpenPacket
 * handle single datagrams.
 */
#include "core/proto/shadowsocks.h"

#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/proto/blake3.h"
#include "core/proto/xchacha.h"

namespace core::proto::ss {
namespace {

using K = CipherInfo::Kind;
const CipherInfo kCiphers[] = {
    {"aes-128-gcm", 16, 16, EVP_aes_128_gcm, K::kAead},
    {"aes-192-gcm", 24, 24, EVP_aes_192_gcm, K::kAead},
    {"aes-256-gcm", 32, 32, EVP_aes_256_gcm, K::kAead},
    {"chacha20-ietf-poly1305", 32, 32, EVP_chacha20_poly1305, K::kAead},
    {"xchacha20-ietf-poly1305", 32, 32, EVP_chacha20_poly1305, K::kXChaCha},
    {"2022-blake3-aes-128-gcm", 16, 16, EVP_aes_128_gcm, K::k2022},
    {"2022-blake3-aes-256-gcm", 32, 32, EVP_aes_256_gcm, K::k2022},
};

// One sealed length unit: a two-byte big-endian payload length followed by its tag.
constexpr std::size_t kLengthChunk = 2 + kTagSize;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Exact, case-sensitive match. The pointer refers into the static table and stays valid for the
// whole program; an unknown name gives nullptr.
const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Chains MD5 digests, each round hashing the previous digest followed by the password. A 32-byte
// key is MD5(password) followed by MD5(that digest + password); a 24-byte key takes the same two
// rounds and is cut to 24 bytes.
std::string KeyFromPassword(std::string_view password, std::size_t key_size) {
  std::string key, prev;
  while (key.size() < key_size) {
    std::string input = prev + std::string(password);
    unsigned char digest[16];
    EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_md5(), nullptr);
    prev.assign(reinterpret_cast<char*>(digest), 16);
    key += prev;
  }
  key.resize(key_size);
  return key;
}

// HKDF with SHA-1, taking the salt as HKDF salt, the master key as input and "ss-subkey" as info,
// with output as long as the key. Any OpenSSL failure throws after the context is freed.
std::string Subkey(std::string_view key, std::string_view salt) {
  std::string out(key.size(), '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, U(salt), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, U(key), static_cast<int>(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("ss-subkey"),
                                        9) > 0 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("HKDF-SHA1 failed");
  return out;
}

// The 2022 ciphers run BLAKE3 key derivation over the key followed by the salt, sized to key_size.
std::string SessionSubkey(const CipherInfo& info, std::string_view key, std::string_view salt) {
  if (!info.is_2022()) return Subkey(key, salt);
  std::string material(key);
  material.append(salt);
  return blake3::DeriveKey("shadowsocks 2022 session subkey", material, info.key_size);
}

Aead::Aead(const CipherInfo& info, std::string_view subkey, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new()),
      xchacha_(info.kind == CipherInfo::kXChaCha),
      nonce_size_(info.nonce_size()) {
  // XChaCha derives a new ChaCha20 key for every nonce; the others key once.
  if (xchacha_) key_ = subkey;
  // A null key sets only the cipher and direction; for XChaCha, SetNonce supplies a key with every
  // nonce.
  const unsigned char* initial_key = xchacha_ ? nullptr : U(subkey);
  // The context is freed here because the destructor does not run when a constructor throws.
  if (!ctx_ || EVP_CipherInit_ex(ctx_, info.evp(), nullptr, initial_key, nullptr, encrypt) <= 0) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error(std::string("cipher ") + info.name + " unavailable");
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Increments the nonce as a little-endian counter over nonce_size_ bytes: a first byte of 0xFF
// wraps to 0 and carries into the next byte.
void Aead::NextNonce() {
  for (std::size_t i = 0; i < nonce_size_; ++i) {
    if (++nonce_[i] != 0) break;
  }
}

bool Aead::SetNonce(const unsigned char* nonce) {
  if (xchacha_) return XChaChaInit(ctx_, U(key_), nonce);
  // Passing -1 keeps the direction set in the constructor and only installs the new nonce.
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) > 0;
}

// Writes n ciphertext bytes followed by the tag at out + n, so out needs n + kTagSize bytes.
void Aead::SealWithNonce(const unsigned char* nonce, const char* plain, std::size_t n, char* out) {
  auto* dst = reinterpret_cast<unsigned char*>(out);
  int len = 0, fin = 0;
  SetNonce(nonce);
  EVP_CipherUpdate(ctx_, dst, &len, reinterpret_cast<const unsigned char*>(plain),
                   static_cast<int>(n));
  EVP_CipherFinal_ex(ctx_, dst + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + n);
}

// sealed is ciphertext followed by its tag. The tag is copied aside and set before the final call,
// which succeeds only when the tag verifies. out receives sealed.size() - kTagSize bytes and may
// be the same memory as sealed.
bool Aead::OpenWithNonce(const unsigned char* nonce, std::string_view sealed, char* out) {
  if (sealed.size() < kTagSize) return false;
  std::size_t n = sealed.size() - kTagSize;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  std::array<unsigned char, kTagSize> tag;
  std::copy_n(U(sealed) + n, kTagSize, tag.data());
  int len = 0, fin = 0;
  if (!SetNonce(nonce)) return false;
  if (EVP_CipherUpdate(ctx_, dst, &len, U(sealed), static_cast<int>(n)) <= 0) return false;
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data());
  return EVP_CipherFinal_ex(ctx_, dst + len, &fin) > 0;
}

// Each seal uses the current nonce and then advances it, so both sides must handle units in the
// same order.
void Aead::Seal(const char* plain, std::size_t n, char* out) {
  SealWithNonce(nonce_, plain, n, out);
  NextNonce();
}

bool Aead::Open(std::string_view sealed, char* out) {
  if (!OpenWithNonce(nonce_, sealed, out)) return false;
  NextNonce();
  return true;
}

// The subkey is derived from the salt_ member, which already holds the moved salt, not from the
// moved-from parameter.
Encoder::Encoder(const CipherInfo& info, std::string_view key, std::string salt)
    : salt_(std::move(salt)),
      max_payload_(info.max_payload()),
      aead_(info, SessionSubkey(info, key, salt_), true) {}

// Upper bound for Encode: the salt if it is not yet sent, the payload, and for each chunk a length
// unit plus the payload's tag. n = 0 gives no chunks; n = max_payload_ + 1 gives two.
std::size_t Encoder::MaxEncodedSize(std::size_t n) const {
  std::size_t chunks = (n + max_payload_ - 1) / max_payload_;
  return (salt_sent_ ? 0 : salt_.size()) + n + chunks * (kLengthChunk + kTagSize);
}

void Encoder::SealChunk(const char* plain, std::size_t n, char*& out) {
  aead_.Seal(plain, n, out);
  out += n + kTagSize;
}

// out must hold MaxEncodedSize(plain.size()) bytes. Each piece of at most max_payload_ bytes is
// written as its sealed length and then the sealed piece, on consecutive nonces.
std::size_t Encoder::Encode(std::string_view plain, char* out) {
  char* start = out;
  if (!salt_sent_) {
    std::memcpy(out, salt_.data(), salt_.size());
    out += salt_.size();
    salt_sent_ = true;
  }
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), max_payload_);
    char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    SealChunk(len, 2, out);
    SealChunk(plain.data(), n, out);
    plain.remove_prefix(n);
  }
  return static_cast<std::size_t>(out - start);
}

// Grows out to the bound, encodes in place, then shrinks out to the bytes actually written.
void Encoder::Encode(std::string_view plain, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + MaxEncodedSize(plain.size()));
  out.resize(at + Encode(plain, out.data() + at));
}

// Writes the salt, then a sealed fixed part (type, 64-bit time stamp, length of the variable part)
// and a sealed variable part (address, padding length, zero padding, initial payload). Later
// Encode calls write only chunks.
void Encoder::EncodeRequestHeader(std::string_view address, std::size_t padding_len,
                                  std::string_view initial_payload, int64_t now, std::string& out) {
  std::string variable(address);
  PutU16(variable, static_cast<uint16_t>(padding_len));
  variable.append(padding_len, '\0');
  variable.append(initial_payload);
  std::string fixed(1, '\0');  // type 0: a client stream
  PutU64(fixed, static_cast<uint64_t>(now));
  PutU16(fixed, static_cast<uint16_t>(variable.size()));
  std::size_t at = out.size();
  out.resize(at + salt_.size() + fixed.size() + variable.size() + 2 * kTagSize);
  char* p = out.data() + at;
  std::memcpy(p, salt_.data(), salt_.size());
  p += salt_.size();
  salt_sent_ = true;
  SealChunk(fixed.data(), fixed.size(), p);
  SealChunk(variable.data(), variable.size(), p);
}

StreamReader::StreamReader(const CipherInfo& info, std::string key, std::string request_salt,
                           std::function<int64_t()> clock)
    : info_(info),
      key_(std::move(key)),
      request_salt_(std::move(request_salt)),
      clock_(std::move(clock)),
      buf_(2 * (kLengthChunk + kMaxPayload + kTagSize)) {
  // Without a clock, std::time supplies the current time in seconds.
  if (!clock_) {
    clock_ = [] { return static_cast<int64_t>(std::time(nullptr)); };
  }
}

std::size_t StreamReader::space_size() const { return buf_.size() - end_; }

char* StreamReader::space() {
  // Plaintext not yet taken lies before begin_, so compaction keeps it as well as the unparsed
  // ciphertext.
  std::size_t keep_from = plain_left_ ? plain_at_ : begin_;
  std::size_t need = UnitSize();
  // Move the unread bytes to the front when the tail is too short for the
  // unit being assembled; grow only for a 2022 chunk longer than the buffer.
  if (keep_from > 0 && (end_ == buf_.size() || buf_.size() - begin_ < need)) {
    std::memmove(buf_.data(), buf_.data() + keep_from, end_ - keep_from);
    end_ -= keep_from;
    begin_ -= keep_from;
    if (plain_left_) plain_at_ -= keep_from;
  }
  if (buf_.size() - begin_ < need || end_ == buf_.size()) {
    buf_.resize(std::max(buf_.size(), begin_ + need) + kLengthChunk + kMaxPayload);
  }
  return buf_.data() + end_;
}

// Bytes needed for the current step: the salt, the whole sealed 2022 response header, a sealed
// payload, or a length unit.
std::size_t StreamReader::UnitSize() const {
  switch (state_) {
    case State::kSalt:
      return info_.salt_size;
    case State::kHeader:
      return 1 + 8 + info_.salt_size + 2 + kTagSize;
    case State::kPayload:
      return payload_len_ + kTagSize;
    default:
      return kLengthChunk;
  }
}

// n must not exceed space_size() after the latest space() call.
void StreamReader::Commit(std::size_t n) { end_ += n; }

// Clearing plain_left_ means no buffered plaintext is handed out after a failure.
ParseStatus StreamReader::Fail(std::string why) {
  state_ = State::kBad;
  error_ = std::move(why);
  plain_left_ = 0;
  return ParseStatus::kBad;
}

bool StreamReader::CheckResponseHeader(const char* h) {
  // The header holds a type byte, 64-bit big-endian seconds, the request's salt and a 16-bit
  // length. The stamp must be within 30 s of clock_ either way, so a skew of 31 fails.
  int64_t stamp = static_cast<int64_t>(GetU64(h + 1));
  int64_t skew = clock_() - stamp;
  if (h[0] != 1) {
    error_ = "response header has the wrong type";
  } else if (skew > 30 || skew < -30) {
    error_ = "response time stamp is " + std::to_string(skew) + " s off";
  } else if (std::string_view(h + 9, request_salt_.size()) != request_salt_) {
    error_ = "response names another request";
  } else {
    return true;
  }
  return false;
}

// Handles one unit at begin_. It returns kNeedMore until the whole unit is buffered, then opens it
// in place over its own ciphertext and moves to the next state.
ParseStatus StreamReader::Advance() {
  std::size_t avail = end_ - begin_;
  char* p = buf_.data() + begin_;
  switch (state_) {
    case State::kSalt: {
      if (avail < info_.salt_size) return ParseStatus::kNeedMore;
      salt_.assign(p, info_.salt_size);
      aead_ = std::make_unique<Aead>(info_, SessionSubkey(info_, key_, salt_), false);
      begin_ += info_.salt_size;
      // 2022 streams expect a response header next; the others go straight to length units.
      state_ = info_.is_2022() ? State::kHeader : State::kLength;
      return ParseStatus::kOk;
    }
    case State::kHeader: {
      std::size_t len = 1 + 8 + info_.salt_size + 2;
      if (avail < len + kTagSize) return ParseStatus::kNeedMore;
      if (!aead_->Open({p, len + kTagSize}, p))
        return Fail("response header failed authentication");
      if (!CheckResponseHeader(p)) return Fail(error_);
      // The header's trailing length gives the first payload chunk, which follows with no length
      // unit of its own.
      payload_len_ = GetU16(p + len - 2);
      if (payload_len_ == 0) return Fail("response header announces no payload");
      begin_ += len + kTagSize;
      state_ = State::kPayload;
      return ParseStatus::kOk;
    }
    case State::kLength: {
      if (avail < kLengthChunk) return ParseStatus::kNeedMore;
      if (!aead_->Open({p, kLengthChunk}, p)) return Fail("length chunk failed authentication");
      payload_len_ = GetU16(p);
      // A length of 0 or above the cipher's max_payload() fails the stream.
      if (payload_len_ == 0 || payload_len_ > info_.max_payload()) {
        return Fail("chunk length " + std::to_string(payload_len_) + " out of range");
      }
      begin_ += kLengthChunk;
      state_ = State::kPayload;
      return ParseStatus::kOk;
    }
    case State::kPayload: {
      if (avail < payload_len_ + kTagSize) return ParseStatus::kNeedMore;
      if (!aead_->Open({p, payload_len_ + kTagSize}, p)) {
        return Fail("payload chunk failed authentication");
      }
      // The plaintext sits where its ciphertext was. begin_ skips past the tag, while plain_at_
      // and plain_left_ mark what Take may copy.
      plain_at_ = begin_;
      plain_left_ = payload_len_;
      begin_ += payload_len_ + kTagSize;
      state_ = State::kLength;
      return ParseStatus::kOk;
    }
    case State::kBad:
      break;
  }
  return ParseStatus::kBad;
}

// Copies up to cap plaintext bytes into out and sets n to the count, advancing through as many
// units as are buffered. kNeedMore means nothing was available.
ParseStatus StreamReader::Take(char* out, std::size_t cap, std::size_t& n) {
  n = 0;
  if (state_ == State::kBad) return ParseStatus::kBad;
  while (n < cap) {
    if (plain_left_ > 0) {
      std::size_t k = std::min(cap - n, plain_left_);
      std::memcpy(out + n, buf_.data() + plain_at_, k);
      n += k;
      plain_at_ += k;
      plain_left_ -= k;
      continue;
    }
    ParseStatus st = Advance();
    // Plaintext already taken was authenticated; the failure shows next call.
    if (st == ParseStatus::kBad) return n > 0 ? ParseStatus::kOk : st;
    if (st == ParseStatus::kNeedMore) break;
  }
  // When everything is used up, both offsets reset to 0 so later data starts at the front without
  // a move.
  if (begin_ == end_ && plain_left_ == 0) begin_ = end_ = 0;
  return n > 0 ? ParseStatus::kOk : ParseStatus::kNeedMore;
}

// Copies as much input as fits into the reader, drains the plaintext through a 4096-byte scratch
// buffer, and repeats until the input is gone. Consuming all input ends with kNeedMore, and
// plaintext appended before a failure stays in out.
ParseStatus Decoder::Decode(std::string_view in, std::string& out) {
  char tmp[4096];
  std::size_t n = 0;
  while (true) {
    char* space = reader_.space();
    std::size_t k = std::min(in.size(), reader_.space_size());
    std::memcpy(space, in.data(), k);
    reader_.Commit(k);
    in.remove_prefix(k);
    ParseStatus st;
    while ((st = reader_.Take(tmp, sizeof tmp, n)) == ParseStatus::kOk) out.append(tmp, n);
    if (st == ParseStatus::kBad) return st;
    if (in.empty()) return ParseStatus::kNeedMore;
  }
}

// A datagram is the salt followed by the sealed plaintext and its tag. Each packet gets its own
// Aead, keyed by a subkey from its salt.
std::string SealPacket(const CipherInfo& info, std::string_view key, std::string_view salt,
                       std::string_view plain) {
  std::string out(salt);
  out.resize(salt.size() + plain.size() + kTagSize);
  Aead aead(info, SessionSubkey(info, key, salt), true);
  aead.Seal(plain.data(), plain.size(), out.data() + salt.size());
  return out;
}

bool OpenPacket(const CipherInfo& info, std::string_view key, std::string_view packet,
                std::string& plain) {
  // A packet shorter than a salt plus a tag is refused before any key work.
  if (packet.size() < info.salt_size + kTagSize) return false;
  Aead aead(info, SessionSubkey(info, key, packet.substr(0, info.salt_size)), false);
  plain.resize(packet.size() - info.salt_size - kTagSize);
  return aead.Open(packet.substr(info.salt_size), plain.data());
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

// Big-endian: 0x1234 appends 0x12 and then 0x34. PutU64, GetU16 and GetU64 use the same order.
void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

uint16_t GetU16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}

uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace core::proto::ss
