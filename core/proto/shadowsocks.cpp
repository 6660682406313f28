#include "core/proto/shadowsocks.h"

#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace core::proto::ss {
namespace {

const CipherInfo kCiphers[] = {
    {"aes-128-gcm", 16, 16, EVP_aes_128_gcm},
    {"aes-192-gcm", 24, 24, EVP_aes_192_gcm},
    {"aes-256-gcm", 32, 32, EVP_aes_256_gcm},
    {"chacha20-ietf-poly1305", 32, 32, EVP_chacha20_poly1305},
};

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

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

Aead::Aead(const CipherInfo& info, std::string_view subkey, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || EVP_CipherInit_ex(ctx_, info.evp(), nullptr, U(subkey), nullptr, encrypt) <= 0) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error(std::string("cipher ") + info.name + " unavailable");
  }
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

void Aead::NextNonce() {
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

void Aead::Seal(std::string_view plain, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int len = 0, fin = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, -1);
  EVP_CipherUpdate(ctx_, dst, &len, U(plain), static_cast<int>(plain.size()));
  EVP_CipherFinal_ex(ctx_, dst + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + plain.size());
  NextNonce();
}

bool Aead::Open(std::string_view sealed, char* out) {
  if (sealed.size() < kTagSize) return false;
  std::size_t n = sealed.size() - kTagSize;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  std::array<unsigned char, kTagSize> tag;
  std::copy_n(U(sealed) + n, kTagSize, tag.data());
  int len = 0, fin = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, -1);
  if (EVP_CipherUpdate(ctx_, dst, &len, U(sealed), static_cast<int>(n)) <= 0) return false;
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data());
  if (EVP_CipherFinal_ex(ctx_, dst + len, &fin) <= 0) return false;
  NextNonce();
  return true;
}

Encoder::Encoder(const CipherInfo& info, std::string_view key, std::string salt)
    : salt_(std::move(salt)), aead_(info, Subkey(key, salt_), true) {}

void Encoder::Encode(std::string_view plain, std::string& out) {
  if (!salt_sent_) {
    out += salt_;
    salt_sent_ = true;
  }
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), kMaxPayload);
    char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    aead_.Seal({len, 2}, out);
    aead_.Seal(plain.substr(0, n), out);
    plain.remove_prefix(n);
  }
}

Decoder::Decoder(const CipherInfo& info, std::string key) : info_(info), key_(std::move(key)) {}

ParseStatus Decoder::Decode(std::string_view in, std::string& out) {
  if (bad_) return ParseStatus::kBad;
  pending_.append(in);
  std::string_view rest = pending_;
  if (!aead_) {
    if (rest.size() < info_.salt_size) return ParseStatus::kNeedMore;
    salt_ = rest.substr(0, info_.salt_size);
    aead_ = std::make_unique<Aead>(info_, Subkey(key_, salt_), false);
    rest.remove_prefix(info_.salt_size);
  }
  while (true) {
    if (payload_len_ == 0) {
      if (rest.size() < 2 + kTagSize) break;
      char len[2] = {0, 0};
      if (!aead_->Open(rest.substr(0, 2 + kTagSize), len)) bad_ = true;
      payload_len_ = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
      if (bad_ || payload_len_ == 0 || payload_len_ > kMaxPayload) {
        bad_ = true;
        return ParseStatus::kBad;
      }
      rest.remove_prefix(2 + kTagSize);
    }
    if (rest.size() < payload_len_ + kTagSize) break;
    std::size_t at = out.size();
    out.resize(at + payload_len_);
    if (!aead_->Open(rest.substr(0, payload_len_ + kTagSize), out.data() + at)) {
      out.resize(at);  // nothing corrupt is passed on
      bad_ = true;
      return ParseStatus::kBad;
    }
    rest.remove_prefix(payload_len_ + kTagSize);
    payload_len_ = 0;
  }
  pending_.erase(0, pending_.size() - rest.size());
  return ParseStatus::kNeedMore;
}

std::string SealPacket(const CipherInfo& info, std::string_view key, std::string_view salt,
                       std::string_view plain) {
  std::string out(salt);
  Aead aead(info, Subkey(key, salt), true);
  aead.Seal(plain, out);
  return out;
}

bool OpenPacket(const CipherInfo& info, std::string_view key, std::string_view packet,
                std::string& plain) {
  if (packet.size() < info.salt_size + kTagSize) return false;
  Aead aead(info, Subkey(key, packet.substr(0, info.salt_size)), false);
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

}  // namespace core::proto::ss
