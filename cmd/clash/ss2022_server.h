// A minimal Shadowsocks 2022 server for the integration tests, written from
// the published protocol description with OpenSSL's AES-GCM and the core's
// BLAKE3 (checked against the official vectors) only: no Debian package
// offers a 2022-capable server. TCP relays to the requested target; UDP
// answers through the target and back. It can misbehave on purpose (Mode).
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/clash/test_support.h"
#include "core/proto/blake3.h"

namespace clash_test {

class Ss2022Server {
 public:
  // kTamper flips a bit in the second chunk of every answer; kReplay sends
  // later connections a recording of the first answer; kSameSalt answers
  // correctly but always with the same salt.
  enum class Mode { kNormal, kTamper, kReplay, kSameSalt };

  Ss2022Server(std::string psk, Mode mode)
      : psk_(std::move(psk)),
        mode_(mode),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        udp_(io_, core::udp::endpoint(asio::ip::make_address("127.0.0.1"), port())) {
    // The threads start in the body, after every member (including sessions_, open_ and salts_,
    // which they touch) has been constructed.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    udp_thread_ = std::thread([this] { UdpLoop(); });
  }

  // Teardown order: stop accepting first, so no session thread can be added after the swap below.
  // Then stop the UDP thread. Then shut down the open session sockets, so their blocked reads fail
  // and the threads unwind.
  ~Ss2022Server() {
    boost::system::error_code ec;
    // shutdown() wakes the blocked accept(); close() alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    accept_thread_.join();
    // UdpLoop only returns once receive_from reports an error, so the socket is shut and closed
    // before its thread is joined.
    udp_.shutdown(core::udp::socket::shutdown_both, ec);
    udp_.close(ec);
    udp_thread_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mu_);
      // Shutting down each live session socket makes the blocking ReadN and read_some calls in
      // Session and Downstream fail, so those threads reach their end.
      for (auto* s : open_) s->shutdown(tcp::socket::shutdown_both, ec);
      // The threads are joined outside the lock because each session thread takes mu_ to erase
      // itself from open_ before it exits. Joining while holding mu_ would wait forever.
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

  // The same number serves both TCP and UDP, as the constructor binds udp_ to it.
  uint16_t port() { return acceptor_.local_endpoint().port(); }
  // Counts the calls to Refuse: bad tag on the fixed header, wrong header type, stale timestamp or
  // a salt already seen.
  int refused() const { return refused_; }

 private:
  // One AES-GCM key with the little-endian nonce counter of a stream.
  struct Gcm {
    // Key length picks the cipher: 16 bytes gives AES-128-GCM, anything else AES-256-GCM. The
    // nonce starts at all zeros.
    std::string key;
    unsigned char nonce[12] = {};

    // With seal, encrypts in and appends the 16-byte tag. Without seal, in must end with the tag,
    // and the plaintext without it is returned. Throws if the tag does not verify. The stream
    // counter advances once per call, even on failure, unless fixed_nonce is given, as the UDP
    // path does per packet.
    std::string Run(std::string_view in, bool seal, const unsigned char* fixed_nonce = nullptr) {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
      EVP_CipherInit_ex(c, cipher, nullptr, U(key), fixed_nonce ? fixed_nonce : nonce, seal);
      // When opening, the last 16 bytes are the tag. A 27-byte fixed request header therefore
      // yields 11 plaintext bytes.
      std::size_t n = seal ? in.size() : in.size() - 16;
      std::string out(n, '\0');
      int len = 0;
      EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, U(in), int(n));
      if (!seal) {
        std::string tag(in.substr(n));
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
      }
      bool ok = EVP_CipherFinal_ex(c, nullptr, &len) > 0;
      if (seal) {
        char tag[16];
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        out.append(tag, 16);
      }
      EVP_CIPHER_CTX_free(c);
      // Little-endian increment: byte 0 goes up first and carries into the next byte only when it
      // wraps to zero. For example {ff,00,...} becomes {00,01,...}.
      for (int i = 0; !fixed_nonce && i < 12 && ++nonce[i] == 0; ++i) {
      }
      // The throw comes after the context is freed and the counter advanced, so nothing leaks on a
      // failed tag.
      if (!ok) throw std::runtime_error("authentication failed");
      return out;
    }
  };

  static const unsigned char* U(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  static std::string Random(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
    return s;
  }
  // Reads `bytes` bytes at `at` as a big-endian number, for example "\x01\x02" with bytes=2 gives
  // 258.
  static uint64_t Be(std::string_view s, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(s[at + i]);
    return v;
  }
  // Writes the low `bytes` bytes of v, most significant first: PutBe(258, 2) is "\x01\x02".
  static std::string PutBe(uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += char(v >> (8 * i));
    return s;
  }
  // BLAKE3 derive-key over psk followed by salt, with an output as long as the PSK (16 or 32
  // bytes), so the subkey size matches the cipher chosen in Gcm.
  std::string SessionKey(std::string_view salt) const {
    return core::proto::blake3::DeriveKey("shadowsocks 2022 session subkey",
                                          psk_ + std::string(salt), psk_.size());
  }
  // Accepts timestamps up to 30 seconds either side of the local clock.
  static bool Fresh(uint64_t stamp) {
    int64_t d = int64_t(std::time(nullptr)) - int64_t(stamp);
    return d <= 30 && d >= -30;
  }

  // ATYP address port at `at`: the endpoint, with `at` moved past it.
  static tcp::endpoint ParseTarget(const std::string& s, std::size_t& at) {
    std::string host;
    // Only types 1 (IPv4, four bytes) and 3 (length-prefixed name) are handled. Any other type
    // throws and ends the exchange.
    if (s[at] == 1) {
      host = asio::ip::address_v4(uint32_t(Be(s, at + 1, 4))).to_string();
      at += 5;
    } else if (s[at] == 3) {
      // For example "\x03\x09localhost" followed by two port bytes gives host "localhost" and at
      // += 11, after which the port is read at the new position.
      host = s.substr(at + 2, uint8_t(s[at + 1]));
      at += 2 + host.size();
      // make_address takes only numeric literals, so the one name tests use is mapped by hand.
      if (host == "localhost") host = "127.0.0.1";
    } else {
      throw std::runtime_error("address type");
    }
    uint16_t port = uint16_t(Be(s, at, 2));
    at += 2;
    return {asio::ip::make_address(host), port};
  }

  void AcceptLoop() {
    while (true) {
      // The socket is shared with its session thread so it outlives the loop iteration. The raw
      // pointer in open_ stays valid until the thread erases it.
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      // Fails once the destructor has shut down the acceptor, which ends the loop.
      if (ec) return;
      // The lock covers the insert and the thread launch. The new thread's own lock at its end
      // waits until this iteration releases mu_.
      std::lock_guard lock(mu_);
      open_.insert(s.get());
      sessions_.emplace_back([this, s] {
        try {
          // Any failure in the session, such as EOF, a bad tag, a refused connect or an address
          // type, ends it silently.
          Session(*s);
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mu_);
        open_.erase(s.get());
      });
    }
  }

  std::string ReadN(tcp::socket& s, std::size_t n) {
    std::string buf(n, '\0');
    // Throws if the peer closes before n bytes arrive, which ends the session through the catch in
    // AcceptLoop.
    asio::read(s, asio::buffer(buf));
    return buf;
  }

  // Refuses without showing how much was read: stop writing, drain to EOF.
  void Refuse(tcp::socket& s) {
    ++refused_;
    boost::system::error_code ec;
    // Sends FIN but keeps reading until EOF or an error, so the client sees no early close that
    // would reveal where parsing stopped.
    s.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec) s.read_some(asio::buffer(sink), ec);
  }

  void Session(tcp::socket& client) {
    // The salt is as long as the PSK: 16 bytes for AES-128, 32 for AES-256.
    std::size_t salt_len = psk_.size();
    std::string salt = ReadN(client, salt_len);
    Gcm in{SessionKey(salt)};
    std::string fixed;
    try {
      // Fixed header: type (1), timestamp (8) and variable-header length (2), 11 bytes plus the
      // 16-byte tag.
      fixed = in.Run(ReadN(client, 11 + 16), false);
    } catch (const std::runtime_error&) {
      return Refuse(client);
    }
    {
      std::lock_guard lock(mu_);
      // The checks short-circuit, so a salt is only stored once the type and time pass. salts_
      // spans all connections, so a replayed handshake is refused.
      if (fixed[0] != 0 || !Fresh(Be(fixed, 1, 8)) || !salts_.insert(salt).second) {
        return Refuse(client);
      }
    }
    // The variable header's length comes from bytes 9–10 of the fixed header, and its tag follows
    // it.
    std::string var = in.Run(ReadN(client, Be(fixed, 9, 2) + 16), false);
    std::size_t at = 0;
    tcp::endpoint target = ParseTarget(var, at);
    // After the address come a 2-byte padding length and the padding. For an IPv4 target at is 7,
    // so a padding length of 16 moves it to 25. The rest is the initial payload.
    at += 2 + Be(var, at, 2);  // padding
    tcp::socket up(io_);
    up.connect(target);
    asio::write(up, asio::buffer(var.substr(at)));
    // Captures by reference: in, client and up outlive it because it is joined before Session
    // returns. From here only this thread uses in.
    std::thread upstream([&] {
      try {
        while (true) {
          // Each chunk is a sealed 2-byte length (2+16 = 18 bytes), then the sealed payload. The
          // two use consecutive nonces.
          std::string len = in.Run(ReadN(client, 18), false);
          asio::write(up, asio::buffer(in.Run(ReadN(client, Be(len, 0, 2) + 16), false)));
        }
      } catch (const std::exception&) {
      }
      boost::system::error_code ec;
      // Half-closes towards the target when the client stream ends or fails, so the target sees
      // EOF and Downstream's loop can end when the target closes.
      up.shutdown(tcp::socket::shutdown_send, ec);
    });
    Downstream(client, up, salt);
    upstream.join();
  }

  void Downstream(tcp::socket& client, tcp::socket& up, const std::string& request_salt) {
    // Counted only for sessions that passed the handshake, so refused attempts do not shift the
    // kReplay numbering.
    int n_conn = ++connections_;
    // From the second accepted connection on, kReplay sends the first connection's recorded answer
    // verbatim and never reads from the target.
    if (mode_ == Mode::kReplay && n_conn > 1) {
      std::string recorded;
      {
        std::lock_guard lock(mu_);
        recorded = recorded_;
      }
      asio::write(client, asio::buffer(recorded));
      return client.shutdown(tcp::socket::shutdown_send);
    }
    // kSameSalt gives every connection the same fixed salt, so each answer is keyed identically.
    std::string salt =
        mode_ == Mode::kSameSalt ? std::string(psk_.size(), '\x07') : Random(psk_.size());
    Gcm out{SessionKey(salt)};
    // 65535 bytes caps each chunk so its length fits the 2-byte field.
    char buf[65535];
    boost::system::error_code ec;
    for (int chunk = 0;; ++chunk) {
      std::size_t n = up.read_some(asio::buffer(buf), ec);
      if (ec) break;
      std::string data(buf, n), wire;
      // The first chunk carries the salt in clear, then the sealed response header. That header
      // holds type 1, timestamp, the request's salt and the first length: 1+8+16+2 = 27 bytes for
      // a 16-byte PSK.
      if (chunk == 0) {
        wire = salt +
               out.Run("\x01" + PutBe(std::time(nullptr), 8) + request_salt + PutBe(n, 2), true);
      } else {
        wire = out.Run(PutBe(n, 2), true);
      }
      std::string sealed = out.Run(data, true);
      // Flips the lowest bit of the middle sealed byte of the second chunk. With 100 data bytes,
      // sealed is 116 bytes, so byte 58 of the ciphertext changes.
      if (mode_ == Mode::kTamper && chunk == 1) sealed[sealed.size() / 2] ^= 1;
      wire += sealed;
      // Only the first connection records, and its bytes are stored exactly as sent.
      if (mode_ == Mode::kReplay && n_conn == 1) {
        std::lock_guard lock(mu_);
        recorded_ += wire;
      }
      asio::write(client, asio::buffer(wire), ec);
      if (ec) break;
    }
    client.shutdown(tcp::socket::shutdown_send, ec);
  }

  // One exchange per client packet: forward the payload, wait a second for
  // the target's answer and send it back in the client's session.
  void UdpLoop() {
    // One server session ID for the server's lifetime. Packet IDs count up across all clients.
    std::string server_session = Random(8);
    uint64_t packet_id = 0;
    char buf[65536];
    while (true) {
      core::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = udp_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      try {
        std::string packet(buf, n);
        // The first 16 bytes are the separate header, encrypted with AES-ECB under the PSK: client
        // session ID (8) then packet ID (8).
        std::string header = Block(packet.substr(0, 16), false);
        Gcm in{SessionKey(header.substr(0, 8))};
        // The body's key comes from the client session ID. Its nonce is the last 12 bytes of the
        // decrypted header.
        std::string body = in.Run(packet.substr(16), false, U(header) + 4);
        if (body[0] != 0 || !Fresh(Be(body, 1, 8))) continue;
        // The body holds type (1), timestamp (8), padding length (2) and padding, then the
        // address. addr_at keeps the address start so the reply can repeat those bytes.
        std::size_t at = 11 + Be(body, 9, 2);
        std::size_t addr_at = at;
        core::udp::endpoint target;
        {
          tcp::endpoint t = ParseTarget(body, at);
          target = {t.address(), t.port()};
        }
        // A fresh socket per packet on a kernel-chosen port. SO_RCVTIMEO makes recv give up after
        // one second, and no reply is sent then.
        core::udp::socket s(io_, core::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        s.send_to(asio::buffer(body.substr(at)), target);
        struct timeval tv = {1, 0};
        setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t got = recv(s.native_handle(), buf, sizeof buf, 0);
        if (got < 0) continue;
        // The reply's separate header is the server session ID followed by the next packet ID.
        std::string reply_header = server_session + PutBe(packet_id++, 8);
        // Reply body: type 1, timestamp, the client session ID, zero padding length, the address
        // bytes as the client sent them, then the target's answer.
        std::string reply = "\x01" + PutBe(std::time(nullptr), 8) + header.substr(0, 8) +
                            PutBe(0, 2) + body.substr(addr_at, at - addr_at) +
                            std::string(buf, got);
        Gcm out{SessionKey(server_session)};
        std::string wire = Block(reply_header, true) + out.Run(reply, true, U(reply_header) + 4);
        udp_.send_to(asio::buffer(wire), from, 0, ec);
      } catch (const std::exception&) {
      }
    }
  }

  // One AES-ECB block with padding off: exactly 16 bytes in and out, keyed by the PSK. It encrypts
  // or decrypts the UDP separate header.
  std::string Block(std::string_view in, bool encrypt) const {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, psk_.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                      U(psk_), nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::string out(16, '\0');
    int len = 0;
    EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, U(in), 16);
    EVP_CIPHER_CTX_free(c);
    return out;
  }

  std::string psk_;
  Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  core::udp::socket udp_;
  std::mutex mu_;
  std::thread accept_thread_, udp_thread_;
  // Finished session threads stay here until the destructor joins them.
  std::vector<std::thread> sessions_;  // guarded by mu_
  std::set<tcp::socket*> open_;        // guarded by mu_
  // Holds every accepted request salt for the server's lifetime.
  std::set<std::string> salts_;        // guarded by mu_
  std::string recorded_;               // guarded by mu_
  // Atomic because session threads update them while tests read refused().
  std::atomic<int> connections_{0}, refused_{0};
};

}  // namespace clash_test
