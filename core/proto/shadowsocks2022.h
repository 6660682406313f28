// The parts of the 2022 Shadowsocks editions beyond the shared chunk stream
// (shadowsocks.h): base64 pre-shared keys, the client's store of seen server
// salts, and UDP sessions (an AES-encrypted separate header with session and
// packet ids, then a sealed body with its own header).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/proto/shadowsocks.h"

namespace core::proto::ss {

// Messages whose time stamp is further than this from ours are replays.
inline constexpr int64_t kMaxClockSkew = 30;

// The pre-shared key from its base64 text; nullopt unless it decodes to
// exactly `key_size` bytes.
std::optional<std::string> ParsePsk(std::string_view base64, std::size_t key_size);

// Salts seen in the last 60 s; a salt seen twice is a replay. Safe to share
// between connections on any thread (guarded by mu_).
class SaltPool {
 public:
  // False when the salt is already in the pool; otherwise remembers it.
  bool Add(const std::string& salt, int64_t now);

 private:
  std::mutex mu_;
  std::deque<std::pair<int64_t, std::string>> by_age_;  // guarded by mu_
  std::unordered_set<std::string> salts_;               // guarded by mu_
};

// Packet ids already accepted from one session: a sliding window of 64
// behind the highest id seen. Ids too old or seen before are refused.
class ReplayWindow {
 public:
  bool Accept(uint64_t id);

 private:
  bool started_ = false;
  uint64_t top_ = 0;
  uint64_t seen_ = 0;  // bit i: top_ - i was accepted
};

// The client side of one UDP session: seals packets to the server and opens
// the server's answers.
class UdpSession {
 public:
  UdpSession(const CipherInfo& info, std::string_view psk);
  ~UdpSession();
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  // One packet carrying payload to `address` (SOCKS ATYP, address, port).
  std::string Seal(std::string_view address, std::string_view payload, int64_t now);
  // Opens a server packet and sets out to the address and payload after its
  // header; false (with why) when it fails authentication, names another
  // client session, is out of time or a replay.
  bool Open(std::string_view packet, int64_t now, std::string& out, std::string& why);

  uint64_t session_id() const { return session_id_; }

 private:
  struct ServerSession {
    uint64_t id = 0;
    std::unique_ptr<Aead> aead;
    ReplayWindow window;
  };
  ServerSession* SessionFor(uint64_t id);

  const CipherInfo& info_;
  std::string psk_;
  EVP_CIPHER_CTX* header_enc_;
  EVP_CIPHER_CTX* header_dec_;
  uint64_t session_id_;
  uint64_t next_packet_id_ = 0;
  Aead send_;
  // The server's current session and the one before it, so packets still in
  // flight across a server change are not lost.
  ServerSession current_, previous_;
};

}  // namespace core::proto::ss
