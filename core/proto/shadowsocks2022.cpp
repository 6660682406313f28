/*
 * Implements the 2022 pieces outside the chunk stream: base64 pre-shared keys, a 60-second salt
 * replay pool, a 64-id packet replay window and the client end of a UDP session. A UdpSession keys
 * two AES-ECB contexts with the PSK for the 16-byte separate header and draws a random 64-bit
 * session id. It also makes a sending Aead whose subkey is derived from that id. Seal encrypts
 * [session id][packet id] as one block and seals the body with the nonce taken from header bytes 4
 * to 15. Open reverses this, checks the body, and only then records the packet id and possibly
 * switches the current server session.
 */
#include "core/proto/shadowsocks2022.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

namespace core::proto::ss {
namespace {

// Standard base64 alphabet only; '=' (stripped by the caller), '-', '_' and whitespace give -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Key size 16 selects AES-128 and any other size AES-256; ECB needs no IV because the separate
// header is a single block.
const EVP_CIPHER* BlockCipher(const CipherInfo& info) {
  return info.key_size == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
}

// psk must hold the cipher's key size in bytes; the caller owns the returned context and frees it
// with EVP_CIPHER_CTX_free. Padding is turned off so one 16-byte update yields its 16 output bytes
// at once, with no final call.
EVP_CIPHER_CTX* NewBlockCtx(const CipherInfo& info, std::string_view psk, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, BlockCipher(info), nullptr,
                                reinterpret_cast<const unsigned char*>(psk.data()), nullptr,
                                encrypt) <= 0) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("AES block cipher unavailable");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// The separate header is exactly one AES block.
void Block(EVP_CIPHER_CTX* ctx, const char* in, char* out) {
  int len = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out), &len,
                   reinterpret_cast<const unsigned char*>(in), 16);
}

// The 8 big-endian id bytes serve both as half of the separate header and as the salt for the
// session subkey.
std::string IdBytes(uint64_t id) {
  std::string out;
  PutU64(out, id);
  return out;
}

// Inclusive on both sides: with kMaxClockSkew 30 and now N, stamps N-30 through N+30 pass and N-31
// and N+31 fail.
bool WithinSkew(int64_t stamp, int64_t now) {
  return stamp - now <= kMaxClockSkew && now - stamp <= kMaxClockSkew;
}

}  // namespace

// Trailing '=' is dropped, so padding is optional. Each character adds 6 bits, and a byte is
// emitted once 8 are pending. Leftover bits are discarded: 22 characters give 132 bits, that is 16
// bytes with 4 bits unused.
std::optional<std::string> ParsePsk(std::string_view text, std::size_t key_size) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
    }
  }
  if (out.size() != key_size) return std::nullopt;
  return out;
}

// Evicts from the front while entries are more than 60 s old, stopping at the first younger one. A
// duplicate returns false and keeps its first time, so a salt added at t and retried at t+59 is
// refused, while at t+61 it has been evicted and is accepted again.
bool SaltPool::Add(const std::string& salt, int64_t now) {
  std::lock_guard lock(mu_);
  while (!by_age_.empty() && now - by_age_.front().first > 60) {
    salts_.erase(by_age_.front().second);
    by_age_.pop_front();
  }
  if (!salts_.insert(salt).second) return false;
  by_age_.emplace_back(now, salt);
  return true;
}

// A higher id shifts the bitmap by the gap and marks bit 0; a gap of 64 or more clears it. Older
// ids are checked against bit top_-id. Example: top 5, then 70 (gap 65) clears history; 6 is 64
// back and refused, 7 is 63 back and accepted.
bool ReplayWindow::Accept(uint64_t id) {
  if (!started_ || id > top_) {
    uint64_t shift = started_ ? id - top_ : 64;
    seen_ = (shift >= 64 ? 0 : seen_ << shift) | 1;
    top_ = id;
    started_ = true;
    return true;
  }
  uint64_t back = top_ - id;
  if (back >= 64 || (seen_ >> back & 1)) return false;
  seen_ |= uint64_t{1} << back;
  return true;
}

// Members initialise in declaration order, so session_id_ is set before send_ derives its subkey
// from it.
UdpSession::UdpSession(const CipherInfo& info, std::string_view psk)
    : info_(info),
      psk_(psk),
      header_enc_(NewBlockCtx(info, psk, true)),
      header_dec_(NewBlockCtx(info, psk, false)),
      session_id_(GetU64(RandomBytes(8).data())),
      send_(info, SessionSubkey(info, psk, IdBytes(session_id_)), true) {}

UdpSession::~UdpSession() {
  EVP_CIPHER_CTX_free(header_enc_);
  EVP_CIPHER_CTX_free(header_dec_);
  OPENSSL_cleanse(psk_.data(), psk_.size());
}

// The packet id is post-incremented, so the first packet carries 0. Body: type, time stamp, zero
// padding length, address, payload.
std::string UdpSession::Seal(std::string_view address, std::string_view payload, int64_t now) {
  std::string header = IdBytes(session_id_) + IdBytes(next_packet_id_++);
  std::string body(1, '\0');  // type 0: client to server
  PutU64(body, static_cast<uint64_t>(now));
  PutU16(body, 0);  // no padding
  body.append(address);
  body.append(payload);
  std::string packet(16 + body.size() + kTagSize, '\0');
  Block(header_enc_, header.data(), packet.data());
  send_.SealWithNonce(reinterpret_cast<const unsigned char*>(header.data() + 4), body.data(),
                      body.size(), packet.data() + 16);
  return packet;
}

UdpSession::ServerSession* UdpSession::SessionFor(uint64_t id) {
  if (current_.aead && current_.id == id) return &current_;
  if (previous_.aead && previous_.id == id) return &previous_;
  return nullptr;
}

// kMin is 51 bytes: header block 16, type 1, time 8, client session id 8, padding length 2, tag
// 16. The body holds its fields at offsets 0, 1, 9, 17, and data from 19 + padding.
bool UdpSession::Open(std::string_view packet, int64_t now, std::string& out, std::string& why) {
  const std::size_t kMin = 16 + 1 + 8 + 8 + 2 + kTagSize;
  if (packet.size() < kMin) {
    why = "packet too short";
    return false;
  }
  char header[16];
  Block(header_dec_, packet.data(), header);
  uint64_t server_id = GetU64(header), packet_id = GetU64(header + 8);
  // An unknown server id gets a trial Aead that is kept only if the whole packet passes, so a
  // rejected packet never displaces current_ or previous_.
  ServerSession fresh;
  ServerSession* session = SessionFor(server_id);
  if (!session) {
    fresh.id = server_id;
    fresh.aead =
        std::make_unique<Aead>(info_, SessionSubkey(info_, psk_, IdBytes(server_id)), false);
    session = &fresh;
  }
  std::string body(packet.size() - 16 - kTagSize, '\0');
  if (!session->aead->OpenWithNonce(reinterpret_cast<const unsigned char*>(header + 4),
                                    packet.substr(16), body.data())) {
    why = "packet failed authentication";
    return false;
  }
  const char* p = body.data();
  std::size_t padding = GetU16(p + 17);
  if (p[0] != 1 || GetU64(p + 9) != session_id_) {
    why = "packet is not an answer to this session";
    return false;
  }
  if (!WithinSkew(static_cast<int64_t>(GetU64(p + 1)), now)) {
    why = "packet time stamp out of range";
    return false;
  }
  if (19 + padding > body.size()) {
    why = "packet padding out of range";
    return false;
  }
  // Checked last, so packets failing earlier checks do not mark their ids as seen.
  if (!session->window.Accept(packet_id)) {
    why = "replayed packet";
    return false;
  }
  // The new server session becomes current and the old current becomes previous; the former
  // previous is dropped.
  if (session == &fresh) {
    previous_ = std::move(current_);
    current_ = std::move(fresh);
  }
  out.assign(body, 19 + padding);
  return true;
}

}  // namespace core::proto::ss
